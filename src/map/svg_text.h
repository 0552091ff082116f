// Words written into a finished SVG document as text elements, so that a reader can search and
// select them and a screen reader can say them, where a drawing library leaves only glyph
// outlines. It owns their XML escaping, how each is placed (a baseline point, an alignment, a
// transformation, a size and a weight), and where they go in the document: last, above
// everything drawn. What the words are and where they lie is the caller's.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace augprep {

// Which point of the word lies at x: its start, its middle or its end.
enum class SvgAnchor { start, middle, end };

struct SvgText {
    std::string text;  // UTF-8 of characters that XML allows (drawable_text's are)
    double x = 0.0;
    double y = 0.0;  // the baseline
    SvgAnchor anchor = SvgAnchor::start;
    double size = 0.0;
    bool bold = false;
    // The affine map (xx, yx, xy, yy, x0, y0) from the word's coordinates to the document's.
    std::array<double, 6> transform{1, 0, 0, 1, 0, 0};
};

// `text` with & < > " written as references, safe inside an element and a quoted attribute.
std::string xml_escaped(std::string_view text);

// `svg` with `words` inserted as one group of text elements before its closing </svg> tag,
// in `font_family` (a CSS font list) and filled with `fill` (a CSS colour). Spaces are kept as
// they are, so that a name with two spaces in a row shows both. False, with `svg` unchanged,
// when there is no closing tag.
bool insert_svg_text(std::string& svg, const std::vector<SvgText>& words, std::string_view font_family,
                     std::string_view fill);

}  // namespace augprep
