// SPDX-License-Identifier: MIT
// The NIST AESAVS ECB response files: known-answer tests, multi-block
// messages and Monte Carlo chains, both sections, every key size, through
// the block operations and through every engine. One parser and one driver
// serve every file.
#include "aes_engine.h"
#include "cipher_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct nist_record {
    bool encrypt = true; // [ENCRYPT] or [DECRYPT] section
    std::string count;
    bytes key;
    bytes plaintext;
    bytes ciphertext;

    const bytes& input() const { return encrypt ? plaintext : ciphertext; }
    const bytes& output() const { return encrypt ? ciphertext : plaintext; }
};

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

void check_complete(const nist_record& r, const std::string& where) {
    const auto n = r.key.size();
    if ((n != 16 && n != 24 && n != 32) || r.plaintext.empty() || r.plaintext.size() % block_size != 0 ||
        r.plaintext.size() != r.ciphertext.size()) {
        throw std::runtime_error(where + ": incomplete record COUNT = " + r.count);
    }
}

// Reads every record of a response file. Anything the format does not allow
// is an error, so a damaged file cannot pass by testing less.
std::vector<nist_record> read_response_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::vector<nist_record> records;
    bool in_section = false;
    bool encrypt = true;
    int line_number = 0;
    const auto where = [&] { return path.filename().string() + ":" + std::to_string(line_number); };
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
            in_section = true;
            encrypt = line == "[ENCRYPT]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_section || eq == std::string::npos) {
            throw std::runtime_error(where() + ": unexpected line \"" + line + "\"");
        }
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (name == "COUNT") {
            if (!records.empty()) {
                check_complete(records.back(), where());
            }
            records.push_back({encrypt, value, {}, {}, {}});
        } else if (records.empty() || records.back().encrypt != encrypt) {
            throw std::runtime_error(where() + ": " + name + " before COUNT");
        } else if (name == "KEY") {
            records.back().key = from_hex(value);
        } else if (name == "PLAINTEXT") {
            records.back().plaintext = from_hex(value);
        } else if (name == "CIPHERTEXT") {
            records.back().ciphertext = from_hex(value);
        } else {
            throw std::runtime_error(where() + ": unknown field " + name);
        }
    }
    if (!records.empty()) {
        check_complete(records.back(), where());
    }
    return records;
}

// The cipher under test: `blocks` blocks from `in` to `out` in one direction.
using transform =
    std::function<void(const aes& a, bool encrypt, const unsigned char* in, unsigned char* out, std::size_t blocks)>;

// aes::encrypt or aes::decrypt, one call per block.
void block_by_block(const aes& a, bool encrypt, const unsigned char* in, unsigned char* out, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
        (a.*operation_for(encrypt))(in + block_size * i, out + block_size * i);
    }
}

void check_single(const nist_record& r, const transform& run) {
    const aes a = keyed(r.key, schedule_for(r.encrypt));
    bytes out(r.input().size());
    run(a, r.encrypt, r.input().data(), out.data(), out.size() / block_size);
    EXPECT_EQ(to_hex(out), to_hex(r.output()))
        << (r.encrypt ? "[ENCRYPT]" : "[DECRYPT]") << " COUNT = " << r.count << ", KEY = " << to_hex(r.key);
}

// The AESAVS Monte Carlo rule: 1000 chained blocks per record; the next key is
// the key XOR the last key-length bytes of the final two outputs, and the
// last output is the next input. Only the first record seeds the chain.
void check_monte_carlo(const std::vector<nist_record>& chain, const transform& run) {
    ASSERT_FALSE(chain.empty());
    const bool encrypt = chain.front().encrypt;
    bytes key = chain.front().key;
    bytes block = chain.front().input();
    for (const auto& r : chain) {
        SCOPED_TRACE(std::string(encrypt ? "[ENCRYPT]" : "[DECRYPT]") + " COUNT = " + r.count);
        ASSERT_EQ(to_hex(key), to_hex(r.key));
        ASSERT_EQ(to_hex(block), to_hex(r.input()));

        const aes a = keyed(key, schedule_for(encrypt));
        unsigned char last_two[2 * block_size];
        std::memcpy(last_two + block_size, block.data(), block_size);
        for (int j = 0; j < 1000; ++j) {
            std::memcpy(last_two, last_two + block_size, block_size);
            run(a, encrypt, last_two, last_two + block_size, 1);
        }
        ASSERT_EQ(to_hex(last_two + block_size, block_size), to_hex(r.output()));

        const unsigned char* tail = last_two + sizeof last_two - key.size();
        for (std::size_t i = 0; i < key.size(); ++i) {
            key[i] ^= tail[i];
        }
        block.assign(last_two + block_size, last_two + 2 * block_size);
    }
}

enum class kind { single, monte_carlo };

struct response_file {
    const char* name;
    kind what;
    std::size_t records_per_section;
};

const response_file response_files[] = {
    {"ECBGFSbox128", kind::single, 7},     {"ECBGFSbox192", kind::single, 6},     {"ECBGFSbox256", kind::single, 5},
    {"ECBKeySbox128", kind::single, 21},   {"ECBKeySbox192", kind::single, 24},   {"ECBKeySbox256", kind::single, 16},
    {"ECBVarKey128", kind::single, 128},   {"ECBVarKey192", kind::single, 192},   {"ECBVarKey256", kind::single, 256},
    {"ECBVarTxt128", kind::single, 128},   {"ECBVarTxt192", kind::single, 128},   {"ECBVarTxt256", kind::single, 128},
    {"ECBMMT128", kind::single, 10},       {"ECBMMT192", kind::single, 10},       {"ECBMMT256", kind::single, 10},
    {"ECBMCT128", kind::monte_carlo, 100}, {"ECBMCT192", kind::monte_carlo, 100}, {"ECBMCT256", kind::monte_carlo, 100},
};

// Names the file in gtest's messages instead of dumping the struct's bytes.
void PrintTo(const response_file& file, std::ostream* os) { *os << file.name; }

// Every record of one file, both sections, through `run`.
void check_file(const response_file& file, const transform& run) {
    const auto records =
        read_response_file(std::filesystem::path(FERNLOCK_TEST_DATA) / (std::string(file.name) + ".rsp"));
    for (const bool encrypt : {true, false}) {
        std::vector<nist_record> section;
        for (const auto& r : records) {
            if (r.encrypt == encrypt) {
                section.push_back(r);
            }
        }
        ASSERT_EQ(section.size(), file.records_per_section) << (encrypt ? "[ENCRYPT]" : "[DECRYPT]");
        if (file.what == kind::monte_carlo) {
            check_monte_carlo(section, run);
        } else {
            for (const auto& r : section) {
                check_single(r, run);
            }
        }
    }
}

class NistEcb : public testing::TestWithParam<response_file> {};

TEST_P(NistEcb, MatchesEveryRecord) { check_file(GetParam(), block_by_block); }

INSTANTIATE_TEST_SUITE_P(Aesavs, NistEcb, testing::ValuesIn(response_files),
                         [](const testing::TestParamInfo<response_file>& info) { return info.param.name; });

// The same files through each engine's whole-run operations, a record's
// blocks in one call.
class NistEcbEngine : public testing::TestWithParam<std::tuple<const aes_engine*, response_file>> {};

TEST_P(NistEcbEngine, MatchesEveryRecord) {
    const aes_engine& engine = *std::get<0>(GetParam());
    if (!engine.available()) {
        GTEST_SKIP() << "this processor or its OS cannot run the " << engine.name << " engine";
    }
    check_file(std::get<1>(GetParam()),
               [&engine](const aes& a, bool encrypt, const unsigned char* in, unsigned char* out, std::size_t blocks) {
                   (encrypt ? engine.encrypt : engine.decrypt)(a, in, out, blocks);
               });
}

INSTANTIATE_TEST_SUITE_P(Aesavs, NistEcbEngine,
                         testing::Combine(testing::ValuesIn(aes_engines()), testing::ValuesIn(response_files)),
                         [](const testing::TestParamInfo<NistEcbEngine::ParamType>& info) {
                             return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
