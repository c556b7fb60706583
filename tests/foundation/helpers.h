/*
 * Whole-file reads and writes in binary mode, so tests compare the exact bytes on disk, plus line
 * splitting and a flat directory listing.
 */
#pragma once

// Small helpers shared by the foundation tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // Copies every byte through the stream buffer; a file that cannot be opened yields an empty
    // string.
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller continues.
    std::ofstream(path, std::ios::binary) << content;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    // getline drops each '\n', so "a\nb" and "a\nb\n" both give two lines and empty text gives
    // none.
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

inline std::vector<std::filesystem::path> listDir(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> entries;
    // Not recursive, and the order is unspecified, so callers count or filter entries instead of
    // indexing them by position.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        entries.push_back(entry.path());
    }
    return entries;
}
