#include "map/svg_text.h"

#include <charconv>
#include <cmath>

namespace augprep {

namespace {

// A millionth of a point is far below what any screen or printer shows, and rounding to it
// writes a rotation's cosine of about 6e-17 as the 0 it stands for.
std::string svg_number(double value) {
    // + 0.0 writes -0 as 0; a value too large to scale is left as it is.
    const double rounded = std::round(value * 1e6) / 1e6 + 0.0;
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, std::isfinite(rounded) ? rounded : value);
    return std::string(text, written.ptr);
}

bool is_identity(const std::array<double, 6>& transform) {
    return transform == std::array<double, 6>{1, 0, 0, 1, 0, 0};
}

std::string transform_attribute(const std::array<double, 6>& transform) {
    if (is_identity(transform)) return {};
    std::string values;
    for (const double value : transform) values += (values.empty() ? "" : " ") + svg_number(value);
    return " transform=\"matrix(" + values + ")\"";
}

const char* anchor_attribute(SvgAnchor anchor) {
    switch (anchor) {
        case SvgAnchor::middle:
            return " text-anchor=\"middle\"";
        case SvgAnchor::end:
            return " text-anchor=\"end\"";
        case SvgAnchor::start:
            break;
    }
    return "";
}

std::string text_element(const SvgText& word) {
    return "<text" + transform_attribute(word.transform) + " x=\"" + svg_number(word.x) + "\" y=\"" +
           svg_number(word.y) + "\" font-size=\"" + svg_number(word.size) + "\"" +
           (word.bold ? " font-weight=\"bold\"" : "") + anchor_attribute(word.anchor) + ">" +
           xml_escaped(word.text) + "</text>\n";
}

}  // namespace

std::string xml_escaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

bool insert_svg_text(std::string& svg, const std::vector<SvgText>& words, std::string_view font_family,
                     std::string_view fill) {
    const std::size_t closing = svg.rfind("</svg>");
    if (closing == std::string::npos) return false;
    // One group carries what every word shares; xml:space="preserve" keeps runs of spaces.
    std::string group = "<g font-family=\"" + xml_escaped(font_family) + "\" fill=\"" + xml_escaped(fill) +
                        "\" stroke=\"none\" xml:space=\"preserve\">\n";
    for (const SvgText& word : words) group += text_element(word);
    group += "</g>\n";
    svg.insert(closing, group);
    return true;
}

}  // namespace augprep
