// The bodies of the full list and the increment lists, and which paths they may
// name.
#include "publish/list_body.h"

#include <utf8cpp/utf8.h>

#include <algorithm>
#include <vector>

#include "protocol/list_path.h"
#include "text/text.h"

namespace launcher::publish {

namespace {

struct Line {
  std::string directory;  // relative, no trailing "/"; empty for the top
  std::string name;
  std::string token;  // the first token: digest, "+digest" or "-"
};

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {std::string(), path};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Files of one directory stay together, so all but the first of them can be
// written as bare names in the remembered directory.
void SortByDirectory(std::vector<Line>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.directory != b.directory ? a.directory < b.directory : a.name < b.name;
  });
}

std::string EncodeComponent(std::string_view component) {
  return ListPathDecoder::Base64VariantEncode(component);
}

// The lines in order; a full path whenever the directory differs from the
// previous line's (always for the first line: the remembered directory is
// carried over from the previous list), else the bare encoded name.
void AppendLines(const std::vector<Line>& lines, std::string& body) {
  const std::string* previous = nullptr;
  for (const Line& line : lines) {
    body += line.token;
    body += ' ';
    if (previous == nullptr || *previous != line.directory) {
      if (!line.directory.empty()) {
        body += '/';
        body += EncodedPath(line.directory);
      }
      body += '/';
    }
    body += EncodeComponent(line.name);
    body += '\n';
    previous = &line.directory;
  }
}

std::vector<Line> LinesOf(const FileDigests& files, const std::string& prefix) {
  std::vector<Line> lines;
  for (const auto& [path, digest] : files) {
    auto [directory, name] = SplitPath(path);
    lines.push_back({std::move(directory), std::move(name), prefix + digest});
  }
  SortByDirectory(lines);
  return lines;
}

}  // namespace

std::optional<std::string> CheckPublishablePath(std::string_view relativePath) {
  if (!utf8::is_valid(relativePath.begin(), relativePath.end())) {
    return "its name is not valid UTF-8";
  }
  if (relativePath.find('\\') != std::string_view::npos) {
    return "a name holds \"\\\", a path separator for the launcher";
  }
  std::string encoded = "/" + EncodedPath(relativePath);
  ListPathDecoder decoder;
  std::u16string decoded;
  switch (decoder.DecodeListPath(encoded, decoded)) {
    case ListPathStatus::kOk:
      break;
    case ListPathStatus::kTooLong:
      return "its encoded path is longer than the launcher reads";
    case ListPathStatus::kUnsafe:
      return "it does not decode to a path inside the patcher directory";
  }
  if (decoded != Utf8ToUtf16("./" + std::string(relativePath))) {
    return "it does not decode back to the same name";
  }
  return std::nullopt;
}

std::string EncodedPath(std::string_view relativePath) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relativePath.find('/', start);
    out += EncodeComponent(relativePath.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

std::vector<std::string> InListOrder(const FileDigests& files) {
  std::vector<std::string> paths;
  for (const Line& line : LinesOf(files, "")) {
    paths.push_back(line.directory.empty() ? line.name : line.directory + "/" + line.name);
  }
  return paths;
}

std::string FullListBody(const FileDigests& files) {
  std::string body;
  AppendLines(LinesOf(files, ""), body);
  return body;
}

std::string IncrementListBody(const FileDigests& changed, const std::set<std::string>& deleted) {
  // Deletions first: a file that gives way to a directory of the same name is
  // gone before the directory's files are installed.
  std::vector<Line> lines;
  for (const std::string& path : deleted) {
    auto [directory, name] = SplitPath(path);
    lines.push_back({std::move(directory), std::move(name), "-"});
  }
  SortByDirectory(lines);
  std::vector<Line> installs = LinesOf(changed, "+");
  lines.insert(lines.end(), installs.begin(), installs.end());
  std::string body;
  AppendLines(lines, body);
  return body;
}

}  // namespace launcher::publish
