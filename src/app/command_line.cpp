// The command line's words and the run mode they decide.
#include "app/command_line.h"

#include "protocol/program_names.h"
#include "text/text.h"

namespace launcher {

std::u16string CommandLineFromArgv(int argc, const char* const* argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    const std::u16string word = Utf8ToUtf16(argv[i] == nullptr ? "" : argv[i]);
    if (i > 0) {
      line.push_back(u' ');
    }
    // Written in quotes as the system writes a program path with a space, so
    // that the splitter gives back the very word.
    if ((i > 0 && word.empty()) || word.find(u' ') != std::u16string::npos) {
      line += u'"' + word + u'"';
    } else {
      line += word;
    }
  }
  return line;
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
  std::vector<std::u16string> words;
  std::size_t position = 0;
  const std::size_t length = commandLine.size();
  for (;;) {
    while (position < length && commandLine[position] == u' ') {
      ++position;
    }
    if (position >= length) {
      return words;
    }
    if (commandLine[position] == u'"') {
      const std::size_t start = position + 1;
      std::size_t end = commandLine.find(u'"', start);
      if (end == std::u16string_view::npos) {
        end = length;
      }
      words.emplace_back(commandLine.substr(start, end - start));
      position = end < length ? end + 1 : length;
    } else {
      std::size_t end = commandLine.find(u' ', position);
      if (end == std::u16string_view::npos) {
        end = length;
      }
      words.emplace_back(commandLine.substr(position, end - position));
      position = end;
    }
  }
}

RunMode DecideRunMode(const std::vector<std::u16string>& words) {
  RunMode mode;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == names::kFullCheckWord) {
      mode.fullCheck = 1;
    } else if (words[i] == names::kHandOffWord) {
      mode.handOff = 1;
    }
  }
  return mode;
}

RunMode RunModeFromArgv(int argc, const char* const* argv) {
  // The words as received, never joined and split again: whatever argv[0]
  // holds (nothing, a quote, spaces), it stays word 0.
  std::vector<std::u16string> words;
  for (int i = 0; i < argc; ++i) {
    words.push_back(Utf8ToUtf16(argv[i] == nullptr ? "" : argv[i]));
  }
  return DecideRunMode(words);
}

}  // namespace launcher
