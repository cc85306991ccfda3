// std::filesystem paths from the program's UTF-8 path texts and back. A
// std::filesystem::path made from a plain std::string reads it in the ANSI
// code page on Windows (Chinese names break, or name another file); these
// two read and write UTF-8 on every system. Use them for every
// std::filesystem call. No OS header here.
#pragma once

#include <filesystem>
#include <string>

namespace plat {

// The path named by the UTF-8 text utf8. Thread-safe.
std::filesystem::path fs_path(const std::string& utf8);

// The UTF-8 text of p. Thread-safe.
std::string fs_text(const std::filesystem::path& p);

}  // namespace plat
