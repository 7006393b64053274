// SPDX-License-Identifier: MIT
// A fresh directory for each test, removed after it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovrin {

class TempDir : public ::testing::Test {
protected:
    // Names the directory after the process id and the current test, so separate processes running
    // the same test get different directories.
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A name such as "Case/0" becomes "Case-0", so it stays one path segment instead of a
        // nested path.
        std::replace(name.begin(), name.end(), '/', '-');  // parametrised tests
        dir_ = std::filesystem::temp_directory_path() /
               ("tovrin-test-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Overwrites any existing file of that name and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Counts only top-level entries, not the contents of subdirectories.
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }
    std::filesystem::path dir_;
};

}  // namespace tovrin
