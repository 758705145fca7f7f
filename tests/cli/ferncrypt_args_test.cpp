// SPDX-License-Identifier: MIT
// ferncrypt's command line: what each argument vector prints, byte for byte,
// and the exit status; nothing ever goes to standard error.
#include "aes.h"
#include "common/files.h"
#include "ferncrypt_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares what ferncrypt prints and returns with text spelled out here, so a change to the
// program's wording needs the same change in these constants. The refusals are built from the
// usage text, and together with the two success lines they fill a table of cases. One
// parameterized test takes each row, turns its placeholders into paths in a fresh scratch folder,
// runs ferncrypt and then checks the result and the files left behind. The remaining tests run it
// directly, for the column layout of the help text and for the version banner, whose last line
// depends on the AES engine.
const std::string usage = "Encrypts a file using Advanced Encryption Standard\n"
                          "AES uses Rijndael, a 128-bit block cipher, to encrypt\n"
                          "\n"
                          "Usage: ferncrypt [-e|-d] key input_file output_file\n"
                          "\n"
                          "key: bits used to encrypt file; up 128 bits (16 characters)\n"
                          "input_file: path of the input data\n"
                          "output_file: path to place output data\n"
                          "\n"
                          "options:\n"
                          "  -e, -e16, -e128     encrypt the input file, 128-bit key\n"
                          "      -e24, -e192                           , 192-bit key\n"
                          "      -e32, -e256                           , 256-bit key\n"
                          "\n"
                          "  -d, -d16, -d128     decrypt the input file, 128-bit key\n"
                          "      -d24, -d192                           , 192-bit key\n"
                          "      -d32, -d256                           , 256-bit key\n"
                          "\n"
                          "      --help          displays this text and exits\n"
                          "      --version       displays version and exits\n";

// The usage text already ends in a line feed, so the one added here makes an empty line before
// "ERROR:".
std::string report(const std::string& message) { return usage + "\nERROR: " + message + "\n"; }

// These constants are built while the program starts, in the order they are written, so they must
// stay below the usage text they copy.
const std::string count = report("Must have 4 arguments!");
const std::string direction = report("Must Specify Direction: --encrypt --decrypt");
const std::string input = report("Cannot Initialize Input File!");
const std::string output = report("Cannot Initialize Output File!");
// A run that transforms prints this line without the usage text. The table test also uses this
// text and the next to tell which rows must leave an output file.
const std::string encrypted = "Encrypting...Complete!\n";
const std::string decrypted = "Decrypting...Complete!\n";

// One row of the table: an argument vector and the outcome it must have.
struct ArgsCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::string> args; // {in}: a file; {out}: not there yet; {missing}, {nodir}/out: never there
    // The whole of standard output, not a part of it. It also decides whether {out} must exist
    // after the run.
    std::string out;
    int status;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the namespace of
// ArgsCase. Without it, a failing row would be shown as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// Given in the order of the checks: each row past the first group shows that
// its check comes before the ones whose faults it also carries.
const ArgsCase args_cases[] = {
    {"NoArgument", {}, usage, 0},
    {"Help", {"--help"}, usage, 0},
    {"HelpBeforeTheCount", {"--help", "x"}, usage, 0},
    {"HelpWithFourMore", {"--help", "-e", "key", "{in}", "{out}"}, usage, 0},
    {"OptionAlone", {"-e"}, count, 1},
    {"OneArgumentMore", {"-e", "key"}, count, 1},
    {"TwoArgumentsMore", {"-e", "key", "{in}"}, count, 1},
    {"FiveArguments", {"-e", "key", "{in}", "{out}", "{out}"}, count, 1},
    {"HelpIsWholeString", {"--helpme"}, count, 1},
    {"CountBeforeOption", {"-x"}, count, 1},
    {"OptionInUpperCase", {"-E", "key", "{in}", "{out}"}, direction, 1},
    {"SizeNotInTable", {"-e64", "key", "{in}", "{out}"}, direction, 1},
    {"DigitAdded", {"-e1280", "key", "{in}", "{out}"}, direction, 1},
    {"LetterAdded", {"-e128x", "key", "{in}", "{out}"}, direction, 1},
    {"LongFormInOtherCase", {"--Encrypt", "key", "{in}", "{out}"}, direction, 1},
    {"EmptyOption", {"", "key", "{in}", "{out}"}, direction, 1},
    {"OptionBeforeInput", {"-x", "key", "{missing}", "{out}"}, direction, 1},
    {"MissingInput", {"-e", "key", "{missing}", "{out}"}, input, 1},
    {"InputBeforeOutput", {"-e", "key", "{missing}", "{nodir}/out"}, input, 1},
    {"EmptyPaths", {"-e", "key", "", ""}, input, 1},
    {"OutputInMissingFolder", {"-e", "key", "{in}", "{nodir}/out"}, output, 1},
    {"Encrypt", {"-e", "key", "{in}", "{out}"}, encrypted, 0},
    {"EncryptLongForm", {"--encrypt", "key", "{in}", "{out}"}, encrypted, 0},
    {"Decrypt", {"-d256", "key", "{in}", "{out}"}, decrypted, 0},
    {"DecryptLongForm", {"--decrypt", "key", "{in}", "{out}"}, decrypted, 0},
};

// Line feeds are dropped, and one at the very end adds no empty line: "a\n\nb\n" gives "a", "" and
// "b". Whether the text ends in a line feed is therefore lost here, and callers that care check it
// on the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Replaces the first occurrence of each placeholder and keeps the text around it, so "{nodir}/out"
// becomes a path inside a folder that does not exist. An argument without a placeholder, the empty
// one included, comes back as it was.
std::string substitute(std::string arg, const ScratchDir& dir) {
    for (const char* name : {"in", "out", "missing", "nodir"}) {
        const std::string placeholder = std::string("{") + name + "}";
        if (const auto at = arg.find(placeholder); at != std::string::npos) {
            arg.replace(at, placeholder.size(), dir.path(name));
        }
    }
    return arg;
}

} // namespace

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, PrintExactlyAndExit) {
    const ArgsCase& c = GetParam();
    // A new folder for each row, so an output file found after the run can only come from that
    // run.
    const ScratchDir dir;
    // Forty bytes are two 16-byte blocks and a half, so the rows that transform also meet an
    // incomplete last block.
    const std::string plain = pattern(40);
    write_file(dir.path("in"), plain);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(substitute(arg, dir));
    }

    const ProcessResult result = ferncrypt(args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
    // Only a run that transforms touches a file.
    EXPECT_EQ(std::filesystem::exists(dir.path("out")), c.out == encrypted || c.out == decrypted);
    // No row names the input as its output, so the input must be unchanged even after a successful
    // run.
    EXPECT_EQ(read_file(dir.path("in")), plain);
}

// The last argument names each test after its row, as in
// Ferncrypt/Arguments.PrintExactlyAndExit/NoArgument, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Ferncrypt, Arguments, testing::ValuesIn(args_cases),
                         [](const testing::TestParamInfo<ArgsCase>& info) { return info.param.name; });

// The usage text against its documented layout: descriptions start in
// column 23, the key sizes' commas stand in column 45, no trailing spaces.
TEST(Ferncrypt, UsageTextKeepsItsColumns) {
    const std::vector<std::string> line = lines_of(ferncrypt({"--help"}).out);
    // Stops the test here on a wrong count, since the loops below index lines up to 19.
    ASSERT_EQ(line.size(), 20u);
    // Only the rows with a description of their own; in the 192-bit and 256-bit rows the first
    // text after the options is the comma.
    for (const int i : {10, 14, 18, 19}) {
        // Skips the indentation, then looks for two spaces in a row, because the single spaces in
        // "-e, -e16, -e128" belong to the options. In that row the options end at index 17 and the
        // description starts at 22.
        const auto options_end = line[i].find("  ", line[i].find_first_not_of(' '));
        EXPECT_EQ(line[i].find_first_not_of(' ', options_end), 22u) << line[i];
    }
    for (const int i : {10, 11, 12, 14, 15, 16}) {
        // The search runs from the right because the option lists hold commas too. "encrypt the
        // input file" starts at index 22 and is 22 characters long, which puts its comma at 44;
        // the shorter rows reach the same index with spaces.
        EXPECT_EQ(line[i].rfind(", "), 44u) << line[i];
    }
    for (const std::string& text : line) {
        EXPECT_TRUE(text.empty() || text.back() != ' ') << text;
    }
}

TEST(Ferncrypt, VersionBannerWhateverFollows) {
    // The extra arguments show that --version is answered before the argument count is checked:
    // "x" alone after it would otherwise be refused.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "x"}, {"--version", "-e", "key", "in", "out"}}) {
        const ProcessResult result = ferncrypt(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.out.starts_with("ferncrypt " FERNLOCK_VERSION " for BeOS x86\n\n")) << result.out;

        const std::vector<std::string> line = lines_of(result.out);
        ASSERT_EQ(line.size(), 7u) << result.out;
        // The expected name is asked for in the test's own process, so the line is right on
        // machines that use different engines.
        EXPECT_EQ(line.back(), std::string("AES engine in use: ") + aes_engine_name());
        EXPECT_EQ(result.out.back(), '\n');
        // Starts at 2 because the banner and the empty line after it were matched above.
        for (std::size_t i = 2; i < line.size(); ++i) {
            EXPECT_FALSE(line[i].empty());
            EXPECT_NE(line[i].back(), ' ');
        }
    }
}

// The banner whatever FERNCRYPT_ENGINE holds, as --help: its last line names
// the engine a run would use, or says that the setting refuses every run
// (which still names the setting as it does).
TEST(Ferncrypt, VersionBannerWhateverTheEngineSetting) {
    const ScratchDir dir;
    // The refused settings differ from a valid name only in case or by a trailing space, so the
    // name must match exactly, and the message repeats it with that space.
    const struct {
        const char* setting;
        std::string last_line;
    } rows[] = {
        {"FERNCRYPT_ENGINE=", std::string("AES engine in use: ") + aes_engine_name()},
        {"FERNCRYPT_ENGINE=table", "AES engine in use: table"},
        {"FERNCRYPT_ENGINE=VAES", "AES engine in use: none; a run is refused with FERNCRYPT_ENGINE=VAES: no such AES "
                                  "engine; use vaes, aesni_avx, aesni, armv8_crypto or table!"},
        {"FERNCRYPT_ENGINE=table ", "AES engine in use: none; a run is refused with FERNCRYPT_ENGINE=table : no such "
                                    "AES engine; use vaes, aesni_avx, aesni, armv8_crypto or table!"},
    };
    for (const auto& [setting, last_line] : rows) {
        SCOPED_TRACE(setting);
        const ProcessResult result = ferncrypt_with(with_state(dir, {setting}), {"--version"});
        // Even a setting that refuses every run leaves --version with status 0.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with("ferncrypt " FERNLOCK_VERSION " for BeOS x86\n\n")) << result.out;
        const std::vector<std::string> line = lines_of(result.out);
        ASSERT_EQ(line.size(), 7u) << result.out;
        EXPECT_EQ(line.back(), last_line);
        EXPECT_EQ(result.out.back(), '\n');
    }
}
