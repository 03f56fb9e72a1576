#pragma once
// Reading the names that docs/ documents, and the names the sources use, so that tests can keep
// the two lists equal. The documents mark what they document in a fixed way (each document says
// how at its top): a level-3 heading that begins with the name ("### find(name)"), or a table row
// whose first cell begins with the name in backticks ("| `qv_body` | ...").
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

/// The names of the level-3 headings, by the title of the level-2 section they stand in. A
/// heading's name is its text up to the first character that cannot be part of a dotted Lua
/// name: "### camera.set(position, target)" names "camera.set". Fenced code is skipped.
inline std::map<std::string, std::set<std::string>> HeadingNamesBySection(const std::string& markdown) {
  std::map<std::string, std::set<std::string>> names;
  std::string section;
  bool inCode = false;
  for (const std::string& line : TextLines(markdown)) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    if (inCode) continue;
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
    } else if (line.rfind("### ", 0) == 0) {
      std::string name;
      for (char c : line.substr(4)) {
        const bool part =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!part) break;
        name += c;
      }
      if (!name.empty()) names[section].insert(name);
    }
  }
  return names;
}

/// The backticked words that begin table rows: "| `qv_body` | text | ..." gives qv_body. Only
/// rows whose first cell starts with a backtick count; `prefix` filters the words.
inline std::set<std::string> TableRowNames(const std::string& markdown, const std::string& prefix) {
  std::set<std::string> names;
  static const std::regex row(R"(^\|\s*`([^`]+)`)");
  for (const std::string& line : TextLines(markdown)) {
    std::smatch match;
    if (std::regex_search(line, match, row) && match[1].str().rfind(prefix, 0) == 0) {
      std::string word = match[1].str();
      // "`--size W H`" documents the option --size.
      word = word.substr(0, word.find(' '));
      names.insert(word);
    }
  }
  return names;
}

/// Every match of the first group of `pattern` in the .cpp and .h files below `folders` (the
/// sources' string literals a test looks for), with the files each was found in.
inline std::map<std::string, std::set<std::string>> SourceLiterals(const std::filesystem::path& root,
                                                                   const std::vector<std::string>& folders,
                                                                   const std::regex& pattern) {
  std::map<std::string, std::set<std::string>> found;
  for (const std::string& folder : folders) {
    const std::filesystem::path base = root / folder;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(base)) {
      files.push_back(base);
    } else {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) files.push_back(entry.path());
      }
    }
    for (const auto& file : files) {
      const std::string text = ReadTextFile(file);
      for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found[(*it)[1].str()].insert(std::filesystem::relative(file, root).generic_string());
      }
    }
  }
  return found;
}

/// "a, b, c" for a failure message.
inline std::string JoinNames(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace qv::test
