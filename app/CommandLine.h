#pragma once
// The command line. One table of options both parses the arguments and prints "--help", so the
// help cannot list an option the parser lacks or word its values differently.
#include <string>
#include <vector>

#include "app/AppOptions.h"

namespace qv {

inline constexpr int kDefaultHostPort = 27960;
/// "--bench-frames": measured frames per benchmark stage, at least and at most.
inline constexpr int kMinBenchmarkFrames = 30;
inline constexpr int kMaxBenchmarkFrames = 100000;

/// How an option takes the words after it. A word that cannot be the value (another option, or
/// text where a number belongs, which is most likely the level) is left for the parse to read
/// next, and the option is warned about as missing its value.
enum class OptionValues {
  None,          // a switch
  Text,          // one word per value name that does not begin with "-"
  WholeNumbers,  // one word per value name, each beginning with a number; the option reads it
  Numbers,       // the same, with decimals
  OptionalPort,  // the next word only when it begins with a digit
  Rest,          // every later word, whatever it looks like
};

struct CommandLineOption {
  const char* name = "";
  const char* alias = nullptr;  // a second spelling ("-h")
  const char* values = "";      // the values' names as "--help" shows them, one word per value
  const char* help = "";
  OptionValues takes = OptionValues::None;
  const char* needs = nullptr;                          // what a missing value is called; null: said by `takes`
  bool mode = false;                                    // keeps the launcher away: the run was started for a purpose
  bool internal = false;                                // for the program's own use, not listed by "--help"
  void (*apply)(AppOptions&, char** values) = nullptr;  // null: handled before the parse
};

/// Every option, in the order "--help" lists them.
const std::vector<CommandLineOption>& CommandLineOptions();

/// Parses the command line in one pass. Returns true when one of the mode options that keep
/// the launcher away ("--vulkan", "--vr", "--script", ...) was seen in option position.
bool ParseCommandLine(int argc, char** argv, AppOptions& options);

/// The text "--help" prints: usage with `program` as the program's name, then every option
/// that is not internal, one a line.
std::string CommandLineHelp(const std::string& program);

}  // namespace qv
