// Free-form reading: one table of reads over in-memory records (every worked example and edge
// case of the reading rules, and the cases found while building and fuzzing), then small tests of
// the record splitting, the memory ceiling, end-of-file branches and the way a source is read.
#include "textio/freeform_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "stop/termination.h"
#include "support/memory_source.h"
#include "support/stop_thrower.h"

namespace augprep {
namespace {

using namespace std::string_literals;

// ---- The transcript of a sequence of reads -------------------------------------------------
//
// Items: "i" int32, "f" real32, "d" real64, "t<n>" text of n characters, separated by blanks.
// Reads are separated by "|"; a read that begins with "?" has an end-of-file branch.
// Transcript: one entry per item, blank-separated, reads separated by "|": an integer, a real as
// a hex float (exact, bits included), a text as [its characters, trailing blanks dropped], "="
// for an item left unchanged, "EOF" where a read gets end_of_file, "STOP n" where the run ends
// with report n.

constexpr std::int32_t UNCHANGED_INT32 = 123456789;
// Both real marks are quiet NaNs with a payload. A NaN compares unequal even to itself, so
// read_item compares the bits as integers; a plain == would report an untouched item as changed.
constexpr std::uint32_t UNCHANGED_REAL32_BITS = 0x7FC12345;
constexpr std::uint64_t UNCHANGED_REAL64_BITS = 0x7FF8000012345678;
// A text item starts out filled with this character. An item still made up wholly of it counts as
// unchanged, so a table input must not give a text value consisting only of '#'.
constexpr char UNCHANGED_TEXT = '#';

// The %a form writes a double exactly, so two values that differ in their last bit give different
// text, and -0 differs from 0. A float argument widens to double without rounding: 0.7 read as
// real32 shows as 0x1.666666p-1, which tells it apart from a real64 0.7. The choice of leading
// digit is left to the C library, so the expected strings, above all those for subnormals, follow
// one such choice.
std::string hex_float(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// Presets an item with its mark, lets the reader fill it, and returns how the item looks
// afterwards; what the reader reported goes out through outcome. At end of file the returned text
// means nothing and run_one_read drops it. A stop leaves this function as an exception, so the
// failing item adds nothing to the transcript.
std::string read_item(FreeFormReader& reader, std::string_view kind, ReadOutcome& outcome) {
    if (kind == "i") {
        std::int32_t item = UNCHANGED_INT32;
        outcome = reader.read_int32(item);
        // A null value leaves the item alone, and that shows as "=". An input that really held
        // 123456789 would look the same, so the table must not read that number into an int32.
        return item == UNCHANGED_INT32 ? "=" : std::to_string(item);
    }
    if (kind == "f") {
        float item = std::bit_cast<float>(UNCHANGED_REAL32_BITS);
        outcome = reader.read_real32(item);
        return std::bit_cast<std::uint32_t>(item) == UNCHANGED_REAL32_BITS ? "=" : hex_float(item);
    }
    if (kind == "d") {
        double item = std::bit_cast<double>(UNCHANGED_REAL64_BITS);
        outcome = reader.read_real64(item);
        return std::bit_cast<std::uint64_t>(item) == UNCHANGED_REAL64_BITS ? "=" : hex_float(item);
    }
    // Every kind other than the three above is taken as a text, with the digits behind its first
    // letter as the length: "t80" gives an 80-character item. A kind without digits there makes
    // std::stoul throw std::invalid_argument, which transcript_of does not catch.
    std::string item(std::stoul(std::string(kind.substr(1))), UNCHANGED_TEXT);
    outcome = reader.read_text(item.data(), item.size());
    // This test has to come before the blanks are dropped and looks at the whole item. A short
    // value such as "ab" read into t5 must come back as "ab" and three blanks; a '#' left behind
    // it would show up in the transcript.
    if (item.find_first_not_of(UNCHANGED_TEXT) == std::string::npos) return "=";
    // For an item of blanks only, find_last_not_of gives npos, and npos + 1 wraps round to 0, so
    // everything is erased and the result is "[]". That is how an empty quoted value differs from
    // "=", an item that was not stored into.
    item.erase(item.find_last_not_of(' ') + 1);
    return "[" + item + "]";
}

// Gives at least one part, even for empty text, and keeps empty parts: "|i f" split at '|' gives
// "" and "i f", and the empty part becomes a read without items. The parts are views into the
// caller's characters, so those must outlive the result.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        // The loop has to return before the prefix is removed: with no separator left, at + 1
        // would wrap to 0, nothing would be removed, and the loop would go on adding the same part
        // for ever.
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Runs one read from begin_read to end_read and appends to the caller's transcript instead of
// returning a text. When a stop is thrown halfway, the items read before it are therefore still
// there for transcript_of to add "STOP n" to.
void run_one_read(FreeFormReader& reader, std::string_view read, std::string& transcript) {
    const bool has_branch = !read.empty() && read[0] == '?';
    if (has_branch) read.remove_prefix(1);
    // Without a branch the end of the data is a stop, so end_of_file comes back only for a read
    // marked "?". Whether it comes from here or from the first item, the transcript shows the same
    // "EOF".
    if (reader.begin_read(has_branch) == ReadOutcome::end_of_file) {
        transcript += "EOF";
        return;
    }
    bool first = true;
    for (std::string_view kind : split(read, ' ')) {
        // A read without items arrives as one empty part. Skipping it means that only begin_read
        // and end_read are called, which passes over one record.
        if (kind.empty()) continue;
        // The blank is written before the item is read, so whatever follows is already set apart.
        // For the input "5\n" and the reads "i i", the transcript is "5 " when the second item
        // finds no data, and ends as "5 STOP 24", or as "5 EOF" with a branch.
        if (!first) transcript += ' ';
        first = false;
        ReadOutcome outcome = ReadOutcome::ok;
        const std::string shown = read_item(reader, kind, outcome);
        if (outcome == ReadOutcome::end_of_file) {
            transcript += "EOF";
            // After an end of file the read is over: the items behind this one are not tried and
            // end_read is not called.
            return;
        }
        transcript += shown;
    }
    // Passes over what is left of the current record. Without this call the values behind the last
    // item, such as the 9 in "2006 0.7 9", would not be left behind before the next read.
    reader.end_read();
}

// Each call builds its own source and reader, so no repeat count, buffered byte or end-of-file
// state passes from one table case to the next. The source is declared before the reader that is
// attached to it and so outlives it.
std::string transcript_of(const std::string& input, std::string_view reads) {
    MemorySource source(input);
    FreeFormReader reader;
    reader.attach(source);
    test::ThrowingStops stops;
    std::string transcript;
    try {
        bool first = true;
        for (std::string_view read : split(reads, '|')) {
            // Written before the read runs, so a stop in the second read still stands in its own
            // place: "5\n\x1A" with the reads "?i|i" gives "5|STOP 24".
            if (!first) transcript += '|';
            first = false;
            run_one_read(reader, read, transcript);
        }
    } catch (const test::StopError& stop) {
        // A stop ends the whole sequence, as it would end a run: the catch lies outside the loop,
        // so the reads after the failing one are not tried.
        transcript += "STOP " + std::to_string(report_number(stop.status));
    }
    return transcript;
}

// The members are std::string because inputs and expected transcripts may hold NUL characters;
// such literals need the s suffix, or they would end at the first NUL. Some literals are also
// written in two pieces: "\x1A" followed by "5" in one literal would be read as the longer escape
// \x1A5, and "\0" followed by "2" as the octal escape \02.
struct ReadCase {
    std::string name;
    std::string input;
    std::string reads;
    std::string expected;
};

// 2^-1075, half the smallest subnormal double, written out exactly: its digits times 10^-1075.
const std::string HALF_SMALLEST_SUBNORMAL_DIGITS =
    "2470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181808179961"
    "8989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435"
    "9318028499365361525003193704576782492193656236698636584807570015857692699037063119282795585513329278"
    "3433840935197801553124659726357957462276646527282722005637400648549997709659947045402082816622623785"
    "7393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914"
    "4672918403005300575308490487653917113865916462395249126236538818796362393732804238910186723484976682"
    "3508986338858792562830275599565752445550725518931369083625477918694866799496832404970582102851318545"
    "1396213837722826145437693412532098591327667236328125";
// 2^1024 − 2^970, halfway between the largest double and 2^1024.
const std::string DOUBLE_OVERFLOW_HALFWAY =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
    "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
    "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
    "174497792";
// 1 + 2^-53, halfway between 1 and the next double.
const std::string HALFWAY_ABOVE_ONE = "1.00000000000000011102230246251565404236316680908203125";

// The parentheses matter: with braces, count and c would be taken as a list of characters instead
// of a length and a fill character.
std::string repeated(std::size_t count, char c) {
    return std::string(count, c);
}

// Some inputs are derived from the constants above. DOUBLE_OVERFLOW_HALFWAY has 309 digits and
// ends in 2, so its first 308 digits with "1" behind them are the integer just below the halfway
// point. A digit appended to HALF_SMALLEST_SUBNORMAL_DIGITS moves the scale by one place, so the
// exponent goes from -1075 to -1076 and the value ends up slightly above the half. The zeros
// appended to HALFWAY_ABOVE_ONE leave its value alone, and a single 1 behind 900 of them must
// still break the tie.
std::vector<ReadCase> read_cases() {
    return {
        // Worked examples of the program's reads.
        {"years record with comma", "2006, 0.5\n", "i f", "2006 0x1p-1"},
        {"values behind the last item are passed over", "2006 0.7 9\n2007 0.25\n", "i f|i f",
         "2006 0x1.666666p-1|2007 0x1p-2"},
        {"one read spans two lines", "2006\n0.7\n2008 1\n", "i f|i f", "2006 0x1.666666p-1|2008 0x1p+0"},
        {"record opening with a comma", ",0.7\n", "i f", "= 0x1.666666p-1"},
        {"retired cells null column", "12,,3\n", "i i i", "12 = 3"},
        {"repeat count then value", "2*5 1\n", "i i i", "5 5 1"},
        {"repeat count fills the read", "3*0\n", "i i i", "0 0 0"},
        {"slash ends the values", "12 / 99\n", "i i i", "12 = ="},
        {"slash cuts an unquoted name", "tables/years.txt\n", "t80", "[tables]"},
        {"quoted name with a blank", "'my tables.txt'\n", "t80", "[my tables.txt]"},
        {"quoted name with directories", "'runs/2006/years.txt'\n", "t80", "[runs/2006/years.txt]"},
        {"year range over two lines", "2006\n2010\n", "i i", "2006 2010"},
        {"confirmation T", "T\n", "i", "-1"},
        {"confirmation 1.9", "1.9\n", "i", "1"},

        // Records.
        {"empty file", "", "i", "STOP 24"},
        {"empty file with branch", "", "?i f", "EOF"},
        {"last line without line feed", "5\n6", "i|i", "5|6"},
        {"0x1A line is the end", "5\n\x1A\n", "?i|?i", "5|EOF"},
        {"0x1A without line feed", "5\n\x1A", "?i|i", "5|STOP 24"},
        {"0x1A with CR LF", "5\r\n\x1A\r\n", "i|?i", "5|EOF"},
        {"0x1A inside a record is a character",
         "\x1A"
         "5\n",
         "i", "STOP 59"},
        {"CR LF reads like LF", "5\r\n6\r\n", "i|i", "5|6"},
        {"lone CR makes one record", "5\r6\r", "i", "STOP 59"},
        {"lone CR in a text", "ab\rcd\r", "t8", "[ab\rcd\r]"},
        {"CR before CR LF stays", "ab\r\r\n", "t8", "[ab\r]"},
        {"blank and empty records are passed over", "\n   \n\t\n5\n", "i", "5"},
        {"read without items passes over a record", "2006 0.5\n2007 0.7\n", "|i f", "|2007 0x1.666666p-1"},
        {"each read starts on a new record", "1 2 3\n4 5\n", "i|i", "1|4"},
        {"end of data between items", "5\n", "?i i", "5 EOF"},
        {"end of data between items without branch", "5\n", "i i", "5 STOP 24"},
        {"branch catches no syntax error", "abc\n", "?i", "STOP 59"},
        {"branch catches no conversion error", "2006 1e99\n", "?i f", "2006 STOP 64"},

        // Separators and null values.
        {"two commas", "5,,6\n", "i i i", "5 = 6"},
        {"two commas with blanks", "5 , , 6\n", "i i i", "5 = 6"},
        {"comma ending a line is no null", "5,\n6\n", "i i", "5 6"},
        {"comma beginning a continuation line is null", "5\n,6\n", "i i i", "5 = 6"},
        {"comma, blanks, line end", "5,  \n6\n", "i i", "5 6"},
        {"comma at line end then comma opening the next", "1,2,\n,3\n", "i i i i", "1 2 = 3"},
        {"two commas opening a record", ",,5\n", "i i i", "= = 5"},
        {"three commas", "5,,,6\n", "i i i i", "5 = = 6"},
        {"tabs separate", "1\t2\n", "i i", "1 2"},
        {"one value taken from two", "5 6\n", "i", "5"},
        {"lone comma leaves a name", ",\n", "t80", "="},
        {"slash in the middle", "1 2 / 3\n", "i i i i", "1 2 = ="},
        {"slash directly behind a value", "1/2\n3\n", "i i|i", "1 =|3"},
        {"slash for a text", "/\n", "t5", "="},

        // Repeat counts.
        {"repeated null at record end", "3*\n", "i i i", "= = ="},
        {"repeated null for reals", "3*\n", "d f d", "= = ="},
        {"repeated null by comma for reals", "2*,5\n", "d d d", "= = 0x1.4p+2"},
        {"repeated null then value", "3*,8\n", "i i i i", "= = = 8"},
        {"repeated null by blank", "2* 5\n", "i i i", "= = 5"},
        {"repeated null then next line", "2*\n9\n", "i i i", "= = 9"},
        {"zero count serves one item", "0*5 6\n", "i i", "5 6"},
        {"negative count serves one item", "-2*7 8\n", "i i", "7 8"},
        {"lone sign as count", "+*7 8\n", "i i", "7 8"},
        {"repeat left over is forgotten", "3*7 8\n4\n", "i i|i", "7 7|4"},
        {"repeated value converted per kind", "2*1.5\n", "i d", "1 0x1.8p+0"},
        {"repeated logical", "2*T\n", "i f", "-1 -0x1p+0"},
        {"repeat then slash", "2*/ 5\n", "i i", "= ="},
        {"repeated quoted text", "2*'ab' 7\n", "t5 t5", "[ab] [ab]"},
        {"repeated quoted text over a line end", "2*'a\nb'\n", "t5 t5", "[ab] [ab]"},
        {"repeated quoted text then int", "2*'x'\n", "t3 i", "[x] STOP 64"},
        {"repeated int then text", "2*5\n", "i t3", "5 STOP 59"},
        {"unquoted behind a text repeat count", "12*ab\n", "t80", "STOP 59"},
        {"number behind a text repeat count", "2*5\n", "t5", "STOP 59"},
        {"logical behind a text repeat count", "2*T\n", "t5", "STOP 59"},
        {"quoted behind a numeric repeat count", "2*'a'\n", "i", "STOP 64"},
        {"count with a point", "1.5*3\n", "i", "STOP 64"},
        {"count with an exponent", "1e2*3\n", "d", "STOP 64"},
        {"count beyond 32 bits", "99999999999*3\n", "i", "STOP 64"},
        {"count with a sign inside", "1-2*3\n", "i", "STOP 64"},
        {"text count beyond 32 bits", "99999999999*'a'\n", "t3", "STOP 64"},
        {"count with a letter", "1x*3\n", "i", "STOP 59"},
        {"asterisk first", "*5\n", "i", "STOP 59"},
        {"asterisk behind a repeat count", "2**5\n", "i", "STOP 59"},
        {"repeated value ended by an asterisk", "2*3*4\n", "i i i", "3 3 STOP 59"},
        {"asterisk that a text begins with", "*5\n", "t5", "[*5]"},
        {"sign before a text count", "+3*'a'\n", "t8", "[+3*'a']"},

        // Character values.
        {"comma ends an unquoted name", "my,file\n", "t80", "[my]"},
        {"doubled apostrophe", "'it''s'\n", "t80", "[it's]"},
        {"doubled quotation mark", "\"say \"\"hi\"\"\"\n", "t80", "[say \"hi\"]"},
        {"other quote inside", "\"it's\"\n", "t80", "[it's]"},
        {"empty quoted value", "''\n", "t80", "[]"},
        {"empty quoted value in quotation marks", "\"\"\n", "t5", "[]"},
        {"quoted value keeps separators", "'a b, c/d'\n", "t20", "[a b, c/d]"},
        {"digits and letters", "12ab\n", "t80", "[12ab]"},
        {"apostrophe inside an unquoted value", "a'b\n", "t5", "[a'b]"},
        {"value directly behind a closing quote", "'abc'def\n", "t5 t5", "[abc] [def]"},
        {"quoted value over two lines", "'ab\ncd'\n", "t80", "[abcd]"},
        {"quote that ends a line closes the value", "'ab'\n'cd'\n", "t5 t5", "[ab] [cd]"},
        {"quoted value open at the end", "'abc\n", "t5", "STOP 24"},
        {"quoted value open at the end with branch", "'abc\n", "?t5", "EOF"},
        // A quoted value where a number belongs is scanned to its close before it is refused.
        {"quoted number open at the end", "2006 'abc\n", "i f", "2006 STOP 24"},
        {"quoted number open at the end, over lines", "'20\n06\n", "i", "STOP 24"},
        {"quoted number open at the end with branch", "2006 'abc\n", "?i f", "2006 EOF"},
        {"quoted number closed", "'2006'\n", "i", "STOP 64"},
        {"quoted number closed on a later line", "1 '20\n06' 7\n", "i d", "1 STOP 64"},
        {"quoted number longer than the text limit", "'" + repeated(3000, '9') + "'\n", "f", "STOP 64"},
        {"value cut to the item", "abcdef\n", "t3", "[abc]"},
        {"first 80 of a 100-character name", repeated(100, 'n') + "\n", "t80", "[" + repeated(80, 'n') + "]"},
        {"unquoted at the text limit", repeated(VALUE_TEXT_LIMIT, 'u') + "\n", "t3", "[uuu]"},
        {"unquoted beyond the text limit", repeated(VALUE_TEXT_LIMIT + 1, 'u') + "\n", "t3", "STOP 59"},
        {"quoted at the text limit", "'" + repeated(VALUE_TEXT_LIMIT, 'q') + "'\n", "t3", "[qqq]"},
        {"quoted beyond the text limit", "'" + repeated(VALUE_TEXT_LIMIT + 1, 'q') + "'\n", "t3", "STOP 59"},
        {"doubled quotes count once toward the limit", "'" + repeated(VALUE_TEXT_LIMIT * 2, '\'') + "'\n",
         "t2", "['']"},
        {"NUL ends an unquoted value", "ab\0cd\n"s, "t5 t5", "[ab] [\0cd]"s},
        {"closing parenthesis is a text character", ")\n", "t5", "[)]"},
        {"quoted value for an int", "'5'\n", "i", "STOP 64"},
        {"quoted value for a real", "\"5\"\n", "d", "STOP 64"},

        // Logical constants.
        {"F for an int", "F\n", "i", "0"},
        {"point form", ".TRUE.\n", "i", "-1"},
        {"lower-case point form for a real", ".false.\n", "d", "0x0p+0"},
        {"t for a real32", "t\n", "f", "-0x1p+0"},
        {"logical followed by a comma", "True,5\n", "i i", "-1 5"},
        {"logical runs over an asterisk", "T*2\n", "i", "-1"},
        {"point and digit is a number", ".5\n", "d", "0x1p-1"},
        {"a logical for a text is text", "T\n", "t3", "[T]"},

        // Numeric syntax (report 59) and complex constants.
        {"second exponent letter", "1e5e3\n", "d", "STOP 59"},
        {"second point", "1.2.3\n", "d", "STOP 59"},
        {"exponent letter first", "e5\n", "d", "STOP 59"},
        {"D first", "D5\n", "i", "STOP 59"},
        {"letter inside", "12a\n", "i", "STOP 59"},
        {"quote inside", "1'2\n", "d", "STOP 59"},
        {"NUL inside",
         "1\0"
         "2\n"s,
         "d", "STOP 59"},
        {"opening parenthesis", "(1.0,2.0)\n", "d", "STOP 59"},
        {"closing parenthesis behind a number", "1)\n", "d", "STOP 59"},
        {"closing parenthesis where a value begins", ")\n", "i", "STOP 59"},
        {"failure keeps earlier items", "7 8 x\n", "i i i", "7 8 STOP 59"},
        // The bytes just past '9' share its high nibble, and '/' only lacks it: eight bytes
        // taken at once must still be eight digits.
        {"':' among eight digits", "1234567:\n", "d", "STOP 59"},
        {"';' among eight digits", "1234567;\n", "d", "STOP 59"},
        {"'<' among eight digits", "123456<8\n", "d", "STOP 59"},
        {"'=' among eight digits", "12345=78\n", "d", "STOP 59"},
        {"'>' among eight digits", "1234>678\n", "d", "STOP 59"},
        {"'?' among eight digits", "123?5678\n", "d", "STOP 59"},
        {"'/' among eight digits ends the read", "1234567/\n", "d", "0x1.2d687p+20"},

        // int32 items.
        {"truncated 2.7", "2.7\n", "i", "2"},
        {"truncated -2.7", "-2.7\n", "i", "-2"},
        {"exponent form", "1e3\n", "i", "1000"},
        {"sign inside an integer", "1-2\n", "i", "STOP 64"},
        {"sign at the end", "5-\n", "i", "STOP 64"},
        {"two signs", "--5\n", "i", "STOP 64"},
        {"lone plus", "+\n", "i", "0"},
        {"lone minus", "-\n", "i", "0"},
        {"largest int32", "2147483647\n", "i", "2147483647"},
        {"smallest int32", "-2147483648\n", "i", "-2147483648"},
        {"above int32", "2147483648\n", "i", "STOP 64"},
        {"below int32", "-2147483649\n", "i", "STOP 64"},
        {"leading zeros", "00000000000000000000042\n", "i", "42"},
        {"twenty digits", "99999999999999999999\n", "i", "STOP 64"},
        {"3e9 is out of range, not wrapped", "3e9\n", "i", "STOP 64"},
        {"beyond 64 bits is out of range, not 0", "1e19\n", "i", "STOP 64"},
        {"real notation just below the top", "2147483647.9\n", "i", "2147483647"},
        {"real notation at 2^31", "2147483648.0\n", "i", "STOP 64"},
        {"real notation just above the bottom", "-2147483648.9\n", "i", "-2147483648"},
        {"real notation below the bottom", "-2147483649.0\n", "i", "STOP 64"},
        {"real notation rounds before truncating", "2147483647.99999999999\n", "i", "STOP 64"},
        {"small negative truncates to 0", "-0.5\n", "i", "0"},
        {"underflow gives 0", "1e-400\n", "i", "0"},
        {"real overflow", "1e400\n", "i", "STOP 64"},
        {"sign exponent for an int", "1.5-3\n", "i", "0"},
        {"lone point for an int", ".\n", "i", "0"},
        {"left over behind the exponent for an int", "1.0e5+\n", "i", "STOP 64"},
        {"conversion failure in the first value of the year range", "3e9 2010\n", "i i", "STOP 64"},
        {"conversion failure in the second value of the year range", "2006 3e9\n", "i i", "2006 STOP 64"},

        // Real syntax.
        {"D exponent", "1d2\n", "d", "0x1.9p+6"},
        {"Q exponent", "1q2\n", "d", "0x1.9p+6"},
        {"E exponent", "1E2\n", "d", "0x1.9p+6"},
        {"sign as exponent", "1-2\n", "d", "0x1.47ae147ae147bp-7"},
        {"sign as exponent with a point", "1.5-3\n", "d", "0x1.89374bc6a7efap-10"},
        {"plus as exponent", "1+2\n", "f", "0x1.9p+6"},
        {"exponent letter without digits", "1e\n", "d", "0x1p+0"},
        {"exponent sign without digits", "1e+\n", "d", "0x1p+0"},
        {"sign exponent without digits", "1.5-\n", "d", "0x1.8p+0"},
        {"left over behind the exponent", "1e5+\n", "d", "STOP 64"},
        {"left over sign", "5-3-\n", "d", "STOP 64"},
        {"two exponent signs", "1e+-5\n", "d", "STOP 64"},
        {"point behind the exponent", "1e5.0\n", "f", "STOP 64"},
        {"lone point", ".\n", "d", "0x0p+0"},
        {"lone minus", "-\n", "d", "0x0p+0"},
        {"two signs then digits", "+-5\n", "d", "0x0p+0"},
        {"minus, plus, digits", "-+5\n", "d", "0x0p+0"},
        {"minus zero", "-0.0\n", "d", "-0x0p+0"},
        {"minus zero for a real32", "-0\n", "f", "-0x0p+0"},
        {"minus point zero", "-.0\n", "d", "-0x0p+0"},
        {"minus point", "-.\n", "d", "0x0p+0"},
        {"minus without mantissa digits but an exponent", "-e5\n", "d", "0x0p+0"},
        {"plus sign", "+2.5\n", "d", "0x1.4p+1"},
        {"field as written by the writer", "  0.123456789012345     \n", "d", "0x1.f9add3746f62ep-4"},
        {"exponent field as written", "  1.234567890123457E+003\n", "d", "0x1.34a4584fd0fep+10"},
        {"negative exponent field for a real32", " -1.234567890123457E-003\n", "f", "-0x1.43a272p-10"},
        {"record of blanks then the end of data", repeated(325, ' ') + "\n", "d", "STOP 24"},

        // Conversion: rounding.
        {"0.1 as real32 is 0x3DCCCCCD", "0.1\n", "f", "0x1.99999ap-4"},
        {"0.1 as real64", "0.1\n", "d", "0x1.999999999999ap-4"},
        {"real32 through the nearest double", "1.000000059604644775390626\n", "f", "0x1p+0"},
        {"the same as real64", "1.000000059604644775390626\n", "d", "0x1.000001p+0"},
        {"exact tie rounds to even", HALFWAY_ABOVE_ONE + "\n", "d", "0x1p+0"},
        {"just above a tie", HALFWAY_ABOVE_ONE + "0000000001\n", "d", "0x1.0000000000001p+0"},
        {"digit 900 decides a tie", HALFWAY_ABOVE_ONE + repeated(900, '0') + "1\n", "d",
         "0x1.0000000000001p+0"},
        {"900 zeros keep a tie", HALFWAY_ABOVE_ONE + repeated(900, '0') + "\n", "d", "0x1p+0"},
        {"leading zeros do not count", "0." + repeated(1000, '0') + "1e1001\n", "d", "0x1p+0"},
        {"long integer part", "1" + repeated(400, '0') + "e-400\n", "d", "0x1p+0"},

        // Conversion: range.
        {"largest double", "1.7976931348623157e308\n", "d", "0x1.fffffffffffffp+1023"},
        {"overflow halfway", DOUBLE_OVERFLOW_HALFWAY + "\n", "d", "STOP 64"},
        {"below the overflow halfway", DOUBLE_OVERFLOW_HALFWAY.substr(0, 308) + "1\n", "d",
         "0x1.fffffffffffffp+1023"},
        {"real32 1e39", "1e39\n", "f", "STOP 64"},
        {"real32 1e-50", "1e-50\n", "f", "0x0p+0"},
        {"largest float", "3.4028234663852886e38\n", "f", "0x1.fffffep+127"},
        {"float overflow halfway", "340282356779733661637539395458142568448\n", "f", "STOP 64"},
        {"just below the float halfway rounds to it as a double", "340282356779733661637539395458142568447\n",
         "f", "STOP 64"},
        {"double below the float halfway", "340282356779733623858607532500980858880\n", "f",
         "0x1.fffffep+127"},
        {"smallest subnormal double", "4.9406564584124654e-324\n", "d", "0x0.0000000000001p-1022"},
        {"half the smallest subnormal gives zero", HALF_SMALLEST_SUBNORMAL_DIGITS + "e-1075\n", "d",
         "0x0p+0"},
        {"just above half the smallest subnormal", HALF_SMALLEST_SUBNORMAL_DIGITS + "1e-1076\n", "d",
         "0x0.0000000000001p-1022"},
        {"negative underflow keeps the sign", "-1e-400\n", "d", "-0x0p+0"},
        {"subnormal double", "1e-310\n", "d", "0x0.012688b70e62bp-1022"},
        {"subnormal float", "1e-45\n", "f", "0x1p-149"},
        {"below half the smallest float", "1e-46\n", "f", "0x0p+0"},
        {"five-digit exponent with leading zeros", "1e00005\n", "d", "0x1.86ap+16"},
        {"five significant exponent digits", "1e10000\n", "d", "STOP 64"},
        {"five significant digits, minus", "1e-10000\n", "d", "0x0p+0"},
        {"five significant digits, minus, negative", "-1e-10000\n", "f", "-0x0p+0"},
        {"five digits beat a small mantissa", "0." + repeated(9999, '0') + "1e10000\n", "d", "STOP 64"},
        {"zero mantissa with any exponent", "0e99999\n", "d", "0x0p+0"},
        {"negative zero mantissa with any exponent", "-0.000e-99999999\n", "d", "-0x0p+0"},
        {"four-digit exponent overflow", "1e9999\n", "d", "STOP 64"},
        {"four-digit exponent underflow", "1e-9999\n", "f", "0x0p+0"},
    };
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing case, each by its
// name. A new case needs only a row in read_cases, provided its items use the kinds that read_item
// knows.
TEST(FreeFormReaderTest, ReadsEveryCaseOfTheTable) {
    for (const ReadCase& c : read_cases()) {
        EXPECT_EQ(transcript_of(c.input, c.reads), c.expected) << c.name;
    }
}

// ---- Where a failure lies --------------------------------------------------------------------

// The location line a stop writes after its report line ("" when it writes none).
std::string location_of(const std::string& input, std::string_view reads) {
    // The name given here appears in the location lines that the cases expect; the unit does not
    // appear in them.
    MemorySource source(input, 18, "/data/years.txt");
    FreeFormReader reader;
    reader.attach(source);
    test::ThrowingStops stops;
    std::string transcript;
    try {
        // The transcript is needed only because run_one_read writes to one. Its content is
        // dropped, since these cases compare the place of a failure and not the values read before
        // it.
        for (std::string_view read : split(reads, '|')) run_one_read(reader, read, transcript);
    } catch (const test::StopError& stop) {
        // The report line ends at the first line feed, and what follows it is the location line
        // with its own line feed. If that line feed is the last character, substr starts at the
        // end of the text and gives "".
        const std::size_t report_end = stop.text.find('\n');
        return stop.text.substr(report_end + 1);
    }
    // No expected location has this text, so a case whose reads all succeed fails the comparison
    // instead of passing unnoticed.
    return "no stop";
}

TEST(FreeFormReaderTest, ReportsSayWhereTheFailingValueLies) {
    struct LocationCase {
        std::string input;
        std::string reads;
        std::string location;
    };
    const std::string in = "augprep: in /data/years.txt at line ";
    // The quoted part follows rules of its own. A valid repeat count is left out, so "2*1e39" is
    // named '1e39', but a count that is itself bad is named with its asterisk, as '1.5*'. At most
    // 40 characters of the value are shown, and the escape byte 0x1B appears as the four
    // characters \x1B. When the data ends inside or before a value, no text is named at all.
    const LocationCase cases[] = {
        {"header\n1 2 x\n", "|i i i", in + "2, item 3: 'x'\n"},
        {"1\n\n 2,\n3x\n", "i|i i", in + "4, item 2: '3x'\n"},
        {"1.5e99999\n", "d", in + "1, item 1: '1.5e99999'\n"},
        {"7 1e39\n", "i f", in + "1, item 2: '1e39'\n"},
        {"2*1e39\n", "f", in + "1, item 1: '1e39'\n"},
        {"1.2.3)\n", "d", in + "1, item 1: '1.2.3'\n"},
        {"5)\n", "d", in + "1, item 1: '5)'\n"},
        {"*5\n", "i", in + "1, item 1: '*5'\n"},
        {"1.5*7\n", "i", in + "1, item 1: '1.5*'\n"},
        {"2*'x'\n", "t3 i", in + "1, item 2: 'x'\n"},
        // A quoted value is named as written, from the line it begins on.
        {"1 'it''s\nhere'\n", "i i", in + "1, item 2: ''it''shere''\n"},
        {"'" + std::string(45, 'a') + "\n", "t80", in + "1, item 1\n"},
        {"'" + repeated(VALUE_TEXT_LIMIT + 5, 'q') + "'\n", "t80",
         in + "1, item 1: '" + repeated(40, 'q') + "'\n"},
        {repeated(50, '7') + "x\n", "i", in + "1, item 1: '" + repeated(40, '7') + "'\n"},
        {"1\x1B[2J\n", "i", in + "1, item 1: '1\\x1B[2J'\n"},
        // The end of the data: the last line read, and the item that waited for a value; a
        // source that gave no line at all says that it is empty.
        {"", "i", "augprep: in /data/years.txt: the file is empty\n"},
        {"1\n2\n", "i|i|i", in + "2\n"},
        {"1\n\n", "i i", in + "2, item 2\n"},
        {"1\n\x1A\n7\n", "i i", in + "2, item 2\n"},
    };
    // The cases carry no name, so the input itself identifies a failing one.
    for (const LocationCase& c : cases) EXPECT_EQ(location_of(c.input, c.reads), c.location) << c.input;
}

// ---- Records -------------------------------------------------------------------------------

enum class SourceMode { whole, one_byte_at_a_time, fills_of_one, fills_of_three };

// In whole mode the source keeps its defaults. The small fills matter because they split a record
// end: with fills of one byte, a CR and its LF cannot arrive together, so the reader has to decide
// about the CR without having seen what follows it.
MemorySource make_source(const std::string& bytes, SourceMode mode) {
    MemorySource source(bytes);
    if (mode == SourceMode::one_byte_at_a_time) source.set_one_byte_at_a_time(true);
    if (mode == SourceMode::fills_of_one) source.set_fill_limit(1);
    if (mode == SourceMode::fills_of_three) source.set_fill_limit(3);
    return source;
}

// Records as take_record gives them, "EOF" for each end of file, up to the second end of file.
std::vector<std::string> records_of(const std::string& bytes, SourceMode mode) {
    MemorySource source = make_source(bytes, mode);
    FreeFormReader reader;
    reader.attach(source);
    std::vector<std::string> records;
    // Going on to the second end of file shows two things: that the end of the data is reported
    // again when asked for again, and that a 0x1A record is used up, so records behind it still
    // come. "a\n\x1A\r\nb\n" gives a, EOF, b, EOF. The loop ends only because an exhausted source
    // keeps reporting its end.
    int ends = 0;
    while (ends < 2) {
        const std::optional<std::string_view> record = reader.take_record();
        // The record is copied because take_record returns a view, and the characters behind it
        // need not survive the next call. A record whose text was EOF would look like an end of
        // file here, so the cases avoid it.
        records.emplace_back(record ? std::string(*record) : "EOF");
        if (!record) ++ends;
    }
    return records;
}

// Each case must give the same records in all four modes, so the expected lists do not depend on
// where one fill ends and the next begins. The cases fix that one CR before LF belongs to the
// record end, while any other CR stays in the text, and that 0x1A counts as an end only when it is
// alone in its record.
TEST(FreeFormReaderTest, SplitsRecordsAlikeHoweverTheBytesArrive) {
    struct RecordCase {
        std::string bytes;
        std::vector<std::string> records;
    };
    const std::vector<RecordCase> cases = {
        {"", {"EOF", "EOF"}},
        {"a\nb\n", {"a", "b", "EOF", "EOF"}},
        {"a\r\nb\r\n", {"a", "b", "EOF", "EOF"}},
        {"a\nb", {"a", "b", "EOF", "EOF"}},
        {"\n\r\n", {"", "", "EOF", "EOF"}},
        {"a\rb\r", {"a\rb\r", "EOF", "EOF"}},
        {"a\r\r\n", {"a\r", "EOF", "EOF"}},
        {"a\nb\r", {"a", "b\r", "EOF", "EOF"}},
        {"\x1A\n", {"EOF", "EOF"}},
        {"\x1A", {"EOF", "EOF"}},
        {"\x1A\x1A\n", {"\x1A\x1A", "EOF", "EOF"}},
        // The mark is consumed: what follows it can still be read as records.
        {"a\n\x1A\r\nb\n", {"a", "EOF", "b", "EOF"}},
        {std::string(50000, 'x') + "\r\n" + "y", {std::string(50000, 'x'), "y", "EOF", "EOF"}},
    };
    for (SourceMode mode : {SourceMode::whole, SourceMode::one_byte_at_a_time, SourceMode::fills_of_one,
                            SourceMode::fills_of_three}) {
        for (const RecordCase& c : cases) {
            // The mode is printed as its position in SourceMode, counted from 0, and the bytes are
            // cut to 20 so that a failure of the 50000-character record does not flood the output.
            EXPECT_EQ(records_of(c.bytes, mode), c.records)
                << "mode " << static_cast<int>(mode) << ", bytes " << c.bytes.substr(0, 20);
        }
    }
}

// Shows the loop that a table reader uses: any of the three calls may find the end, so each is
// checked. The first two records give a row each; the third pass ends without one.
TEST(FreeFormReaderTest, EndOfFileBranchEndsATableAfterItsLastRecord) {
    MemorySource source("2006 0.5\n2007, 0.25\n\n\x1A\n");
    FreeFormReader reader;
    reader.attach(source);
    std::vector<std::pair<std::int32_t, float>> rows;
    for (;;) {
        std::int32_t year = 0;
        float factor = 0.0F;
        if (reader.begin_read(true) == ReadOutcome::end_of_file) break;
        if (reader.read_int32(year) == ReadOutcome::end_of_file) break;
        if (reader.read_real32(factor) == ReadOutcome::end_of_file) break;
        reader.end_read();
        // The row is added only after both values have been read and the record is finished, so an
        // end of file in the middle of a row leaves no half-filled entry behind.
        rows.emplace_back(year, factor);
    }
    // The blank line is searched past for the year, which meets the 0x1A mark.
    const std::vector<std::pair<std::int32_t, float>> expected = {{2006, 0.5F}, {2007, 0.25F}};
    EXPECT_EQ(rows, expected);
}

// Four reads are run over five records and one of them takes no items, so the values 1, 4, 5 and 7
// come out only if each end_read leaves the reader exactly at the next record. A read that spans
// lines counts from the last record it touched: after taking 4 and 5, the next read starts behind
// "5 6".
TEST(FreeFormReaderTest, EachReadStartsOnTheRecordAfterTheLastOneTaken) {
    for (SourceMode mode : {SourceMode::whole, SourceMode::one_byte_at_a_time}) {
        MemorySource source = make_source("1 2 3\n4\n5 6\n\n7\n", mode);
        FreeFormReader reader;
        reader.attach(source);
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::int32_t third = 0;
        std::int32_t fourth = 0;
        reader.begin_read(false);
        reader.read_int32(first);  // 2 and 3 are passed over
        reader.end_read();
        reader.begin_read(false);
        reader.read_int32(second);
        reader.read_int32(third);  // runs on to the next record; 6 is passed over
        reader.end_read();
        // Without items there is no search for a value, so the empty record counts as a record
        // here. A read with an item would have passed over it and taken the 7.
        reader.begin_read(false);  // no items: takes the empty record
        reader.end_read();
        reader.begin_read(false);
        reader.read_int32(fourth);
        reader.end_read();
        EXPECT_EQ(std::vector<std::int32_t>({first, second, third, fourth}),
                  std::vector<std::int32_t>({1, 4, 5, 7}));
        // The record with the 7 was the last one, so begin_read itself reports the end and no item
        // has to be tried.
        EXPECT_EQ(reader.begin_read(true), ReadOutcome::end_of_file);
    }
}

// ---- The memory ceiling --------------------------------------------------------------------

struct CeilingOutcome {
    // 0 stands for a run that got through all records without a stop.
    int report = 0;
    std::size_t bytes_taken = 0;
};

// Takes whole records until the end of the data or a stop, then reports which of the two came and
// how many bytes had been drawn from the source by then. The unit and the name of the stop are
// checked here, so each caller that provokes one gets that check as well.
CeilingOutcome read_all_records(const std::string& bytes, std::size_t ceiling) {
    MemorySource source(bytes, 21, "/data/retired.txt");
    FreeFormReader reader;
    reader.set_record_memory_ceiling(ceiling);
    reader.attach(source);
    test::ThrowingStops stops;
    try {
        // The condition tests the optional and not the text in it, so an empty record does not end
        // the loop; only the end of the data does.
        while (reader.take_record()) {
        }
    } catch (const test::StopError& stop) {
        EXPECT_EQ(stop.unit, 21);
        EXPECT_EQ(stop.name, "/data/retired.txt");
        return {report_number(stop.status), source.bytes_taken()};
    }
    return {0, source.bytes_taken()};
}

// A record of exactly 100 characters passes, whether LF, CR LF or the end of the data closes it,
// so the record end is not counted. In the last case only the second CR belongs to the record end:
// the first is the 101st character, and the record is too long. The short record "a" in the fourth
// case shows that the limit applies to each record and not only to the first.
TEST(FreeFormReaderTest, RecordBeyondTheCeilingEndsWithReport22) {
    constexpr std::size_t CEILING = 100;
    EXPECT_EQ(read_all_records(std::string(CEILING, 'x') + "\n", CEILING).report, 0);
    EXPECT_EQ(read_all_records(std::string(CEILING, 'x') + "\r\n", CEILING).report, 0);
    EXPECT_EQ(read_all_records(std::string(CEILING, 'x'), CEILING).report, 0);
    EXPECT_EQ(read_all_records("a\n" + std::string(CEILING + 1, 'x') + "\n", CEILING).report, 22);
    EXPECT_EQ(read_all_records(std::string(CEILING + 1, 'x'), CEILING).report, 22);
    EXPECT_EQ(read_all_records(std::string(CEILING, 'x') + "\r\r\n", CEILING).report, 22);
}

// The source holds 16 times the ceiling in one unended record. The report alone would also come if
// everything had been read first, so the number of bytes taken is checked too.
TEST(FreeFormReaderTest, FileWithoutLineFeedsStopsNearTheCeiling) {
    constexpr std::size_t CEILING = 1 << 20;
    const CeilingOutcome outcome = read_all_records(std::string(16 * CEILING, 'x'), CEILING);
    EXPECT_EQ(outcome.report, 22);
    // The buffer stopped growing at the ceiling: the reads took little more than it.
    EXPECT_LE(outcome.bytes_taken, CEILING + 2 + READ_BLOCK_SIZE);
}

// A header or the rest of a line is passed over as it streams by: it may be far longer than the
// ceiling of a record whose values are taken, and the buffer never grows for it.
TEST(FreeFormReaderTest, PassedOverBytesAreCountedNotHeld) {
    // The header and the first data line each carry 4 MiB of junk against a ceiling of 1 MiB, so
    // holding either of them whole would end in a stop. Both are skipped by end_read: the header
    // by a read without items, the tail of the data line after its two values have been taken.
    constexpr std::size_t CEILING = 1 << 20;
    const std::string junk(4 * CEILING, 'j');
    MemorySource source("header " + junk + "\r\n2006 0.5 " + junk + "\n2007 0.25\n");
    FreeFormReader reader;
    reader.set_record_memory_ceiling(CEILING);
    reader.attach(source);
    reader.begin_read(false);
    reader.end_read();
    std::vector<std::pair<std::int32_t, float>> rows;
    std::int32_t year = 0;
    float factor = 0.0F;
    // The order of the calls and the short circuit of && matter: after an end of file no further
    // item is asked for, and a row is added only when all three calls were ok.
    while (reader.begin_read(true) == ReadOutcome::ok && reader.read_int32(year) == ReadOutcome::ok &&
           reader.read_real32(factor) == ReadOutcome::ok) {
        reader.end_read();
        rows.emplace_back(year, factor);
    }
    const std::vector<std::pair<std::int32_t, float>> expected = {{2006, 0.5F}, {2007, 0.25F}};
    EXPECT_EQ(rows, expected);
    // The rows alone would not show whether the junk had been held. The size of the largest
    // request does: it stays within two blocks however long the skipped text is.
    EXPECT_LE(source.largest_request(), 2 * READ_BLOCK_SIZE);
}

// Two limits are at work: 65536 bytes for a record whose values are taken and 196608 for bytes
// that are passed over. A header of 131072 NULs is above the first and below the second, and must
// pass. The same number of blanks in front of a value must stop, because the search for a value
// falls under the record's own limit.
TEST(FreeFormReaderTest, EachKindOfRecordHasItsCeiling) {
    constexpr std::size_t CEILING = 1 << 16;
    struct CeilingCase {
        const char* what;
        std::string bytes;
        const char* reads;
        int report;
    };
    // 262144 NULs, more than either limit. The string is built from a count because a literal with
    // NULs in it would be cut at the first one.
    const std::string beyond(4 * CEILING, '\0');
    const CeilingCase cases[] = {
        {"a header past the passed-over ceiling", "h" + beyond + "\n1\n", "|i", 22},
        {"the rest of a line past it", "1 " + beyond + "\n", "i|i", 22},
        {"a header within it", "h" + std::string(2 * CEILING, '\0') + "\n1\n", "|i", 0},
        // A value that runs on without an end is held: the record's own ceiling stops it.
        {"a value of NULs", beyond, "d", 22},
        {"a line of blanks before a value", std::string(2 * CEILING, ' ') + "1\n", "i", 22},
    };
    for (const CeilingCase& c : cases) {
        MemorySource source(c.bytes);
        FreeFormReader reader;
        reader.set_record_memory_ceiling(CEILING);
        // Set apart from the record ceiling and larger than it, so that a case shows which of the
        // two limits it ran into.
        reader.set_passed_over_ceiling(3 * CEILING);
        reader.attach(source);
        test::ThrowingStops stops;
        int report = 0;
        std::string transcript;
        try {
            for (std::string_view read : split(c.reads, '|')) run_one_read(reader, read, transcript);
        } catch (const test::StopError& stop) {
            report = report_number(stop.status);
        }
        EXPECT_EQ(report, c.report) << c.what;
        // Checked for all cases, including the one that does not stop: no input may be read much
        // further than the larger of the two limits, with two blocks of allowance for what had
        // already been asked for.
        EXPECT_LE(source.bytes_taken(), 3 * CEILING + 2 * READ_BLOCK_SIZE) << c.what;
    }
}

// ---- How the source is read ----------------------------------------------------------------

TEST(FreeFormReaderTest, ConsoleIsReadNoFurtherThanTheCurrentLine) {
    const std::string typed = "2006\n2010 7\nrest\n";
    MemorySource console(typed, -4, "CONIN$");
    console.set_one_byte_at_a_time(true);
    FreeFormReader reader;
    reader.attach(console);
    std::int32_t start = 0;
    std::int32_t end = 0;
    reader.begin_read(false);
    reader.read_int32(start);
    reader.read_int32(end);
    reader.end_read();
    EXPECT_EQ(start, 2006);
    EXPECT_EQ(end, 2010);
    // "rest" begins at offset 12, behind the 5 bytes of "2006\n" and the 7 of "2010 7\n". Taking
    // fewer bytes would leave part of the second line for a later read; taking more would mean
    // reading ahead.
    EXPECT_EQ(console.bytes_taken(), typed.find("rest"));
    // The request size is checked as well as the total, since a larger request could ask for more
    // than the line holds even if fewer bytes came back.
    EXPECT_EQ(console.largest_request(), 1U);
}

// The opposite of the console case: a source left at its defaults has to be read in large pieces,
// since one fill per record would mean 53790 of them here.
TEST(FreeFormReaderTest, FilesAreReadInBlocks) {
    std::string grid;
    for (int i = 0; i < 53790; ++i) grid += "  0.000000000000000E+000\r\n";
    MemorySource source(grid);
    FreeFormReader reader;
    reader.attach(source);
    // Starts at 1 because the file holds only zeros; with 0 as the start, the check below would
    // pass even if nothing had been stored.
    float value = 1.0F;
    for (int i = 0; i < 53790; ++i) {
        reader.begin_read(false);
        reader.read_real32(value);
        reader.end_read();
    }
    EXPECT_EQ(value, 0.0F);
    EXPECT_GE(source.smallest_request(), READ_BLOCK_SIZE);
    // The division gives the number of full blocks; the 2 allows for a last block that is only
    // partly filled and for a fill that finds the end of the data.
    EXPECT_LE(source.fill_calls(), grid.size() / READ_BLOCK_SIZE + 2);
}

TEST(FreeFormReaderTest, ReadFailureOfTheSourceEndsTheRun) {
    MemorySource source("2006 0.5\n2007 0.7\n", 18, "/data/years.txt");
    source.set_fill_limit(4).fail_after(12);
    FreeFormReader reader;
    reader.attach(source);
    test::ThrowingStops stops;
    std::int32_t year = 0;
    float factor = 0.0F;
    // The first record is read outside the try block, so a failure that came too early would leave
    // the test as an uncaught exception and not be mistaken for the expected stop.
    reader.begin_read(true);
    reader.read_int32(year);
    reader.read_real32(factor);
    reader.end_read();
    try {
        // The line is held only as far as its values need: the failure comes with the year.
        reader.begin_read(true);
        reader.read_int32(year);
        FAIL() << "the failing read returned";
    } catch (const test::StopError& stop) {
        EXPECT_EQ(report_number(stop.status), 39);
        EXPECT_EQ(stop.os_error, EIO);
        EXPECT_EQ(stop.unit, 18);
        // Only the end of the text is compared: the file name that closes the report line and the
        // location line behind it. The stop names an item but no value, because the value was
        // never complete.
        EXPECT_TRUE(
            stop.text.ends_with("file /data/years.txt\naugprep: in /data/years.txt at line 2, item 1\n"))
            << stop.text;
    }
    // The failing read must leave its item alone, so the year of the first record is still there.
    EXPECT_EQ(year, 2006);
}

// The year is read outside the try block because it has to succeed; only the "x" may stop. The
// unit and name must be those handed to the source, which shows that the reader takes them from
// what it is attached to.
TEST(FreeFormReaderTest, ReportsNameTheSourcesUnitAndName) {
    MemorySource source("2006 x\n", 20, "/data/sources.txt");
    FreeFormReader reader;
    reader.attach(source);
    test::ThrowingStops stops;
    std::int32_t year = 0;
    std::int32_t row = 0;
    reader.begin_read(true);
    reader.read_int32(year);
    try {
        reader.read_int32(row);
        FAIL() << "the bad value was read";
    } catch (const test::StopError& stop) {
        // Compared as a status made from the report, where the table compares the number taken
        // back out of a status, so both directions of that conversion are used in this file.
        EXPECT_EQ(stop.status, status_of(Report::syntax_error));
        EXPECT_EQ(stop.unit, 20);
        EXPECT_EQ(stop.name, "/data/sources.txt");
    }
}

// The first source is left with "2\n" unread, and the reader may already hold those bytes. If
// attach kept them, the second read would give 2; the 3 shows that nothing of the old source is
// carried over.
TEST(FreeFormReaderTest, AttachStartsAgainFromTheFirstByte) {
    MemorySource first("1\n2\n");
    MemorySource second("3\n");
    FreeFormReader reader;
    std::int32_t value = 0;
    reader.attach(first);
    reader.begin_read(false);
    reader.read_int32(value);
    reader.end_read();
    reader.attach(second);
    reader.begin_read(false);
    reader.read_int32(value);
    reader.end_read();
    EXPECT_EQ(value, 3);
}

}  // namespace
}  // namespace augprep
