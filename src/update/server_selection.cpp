// The choice of the update server from "update.cfg" and "updateserver.txt".
#include "update/server_selection.h"

#include <algorithm>

#include "support/line_readers.h"

namespace launcher {

namespace {

bool IsWideSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The first two white-space separated tokens of a piece; empty when missing.
std::pair<std::u16string, std::u16string> TwoWideTokens(std::u16string_view piece) {
  std::u16string tokens[2];
  std::size_t i = 0;
  for (auto& token : tokens) {
    while (i < piece.size() && IsWideSpace(piece[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < piece.size() && !IsWideSpace(piece[i])) {
      ++i;
    }
    if (i == start) {
      break;
    }
    token = std::u16string(piece.substr(start, i - start));
  }
  return {std::move(tokens[0]), std::move(tokens[1])};
}

// The value of the last "<key> <value>" line of "update.cfg"; empty when none.
std::u16string ConfigValue(std::u16string_view path, std::u16string_view wanted) {
  WideLineReader reader(path);
  std::u16string selection;
  if (!reader.IsOpen() || !reader.ReadUnit()) {
    return selection;
  }
  while (const auto piece = reader.ReadPiece()) {
    auto [key, value] = TwoWideTokens(*piece);
    if (key == wanted && !value.empty()) {
      selection = std::move(value);
    }
  }
  return selection;
}

std::u16string ChosenServerName(std::u16string_view path) {
  return ConfigValue(path, u"UpdateServerSelect");
}

struct TableLine {
  std::u16string name;
  std::u16string url;
};

// The lines of the server table with four double quotes: the name between the
// first two, the URL between the third and the fourth; nothing when the table cannot be
// read.
std::vector<TableLine> ReadServerTable(std::u16string_view path) {
  std::vector<TableLine> lines;
  WideLineReader table(path);
  if (!table.IsOpen() || !table.ReadUnit()) {
    return lines;
  }
  while (const auto piece = table.ReadPiece()) {
    std::size_t quotes[4];
    std::size_t found = 0;
    for (std::size_t i = 0; i < piece->size() && found < 4; ++i) {
      if ((*piece)[i] == u'"') {
        quotes[found++] = i;
      }
    }
    if (found < 4) {
      continue;
    }
    const std::u16string_view line = *piece;
    lines.push_back(
        TableLine{std::u16string(line.substr(quotes[0] + 1, quotes[1] - quotes[0] - 1)),
                  std::u16string(line.substr(quotes[2] + 1, quotes[3] - quotes[2] - 1))});
  }
  return lines;
}

// The chosen server's base URL in `table`: the last line with the chosen
// name; `defaultBase` when nothing is chosen or no line has that name.
std::u16string ChosenBase(std::u16string_view defaultBase, const std::u16string& selection,
                          const std::vector<TableLine>& table) {
  std::u16string base(defaultBase);
  if (!selection.empty()) {
    for (const TableLine& line : table) {
      if (line.name == selection) {
        base = line.url;
      }
    }
  }
  return base;
}

}  // namespace

std::optional<std::int32_t> ReadMaxConnections(std::u16string_view updateConfig) {
  const std::u16string value = ConfigValue(updateConfig, u"MaxConnections");
  std::int32_t number = 0;
  if (value.empty()) {
    return std::nullopt;
  }
  for (const char16_t c : value) {
    if (c < u'0' || c > u'9' || number > 100000) {
      return std::nullopt;
    }
    number = number * 10 + (c - u'0');
  }
  return number;
}

ServerUrls SelectUpdateServer(std::u16string_view defaultBase, const ServerSelectionFiles& paths) {
  const std::u16string selection = ChosenServerName(paths.updateConfig);
  if (selection.empty()) {
    return ServerUrls::FromBase(defaultBase);
  }
  return ServerUrls::FromBase(
      ChosenBase(defaultBase, selection, ReadServerTable(paths.serverTable)));
}

std::vector<std::u16string> UpdateServerOrder(std::u16string_view defaultBase,
                                              const ServerSelectionFiles& paths) {
  const std::vector<TableLine> table = ReadServerTable(paths.serverTable);
  std::vector<std::u16string> order{
      ChosenBase(defaultBase, ChosenServerName(paths.updateConfig), table)};
  const auto add = [&order](std::u16string_view url) {
    if (std::find(order.begin(), order.end(), url) == order.end()) {
      order.emplace_back(url);
    }
  };
  for (const TableLine& line : table) {
    add(line.url);
  }
  add(defaultBase);
  return order;
}

}  // namespace launcher
