// Argument handling of the command-line client: global options anywhere in
// the arguments, flags moved ahead of object words, and a small flag parser
// for the subcommands (one or two dashes, "=value" or the next word).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace cli {

struct GlobalOptions {
  bool json = false;
  std::string url;
  std::string token;
  std::string password;
  std::string workdir;
  std::vector<std::string> words;  // everything else, in order
};

// Takes "--json"/"-j", "--url", "--token", "--password" and "--workdir" (in
// any letter case, with the value as the next word or after "=") out of the
// arguments. The last of a repeated option wins.
errs::Result<GlobalOptions> ExtractGlobalOptions(const std::vector<std::string>& args);

// Whether the arguments (without the program name) are a client command.
bool IsSubcommand(const std::vector<std::string>& args);

// The words with every flag (and its value) first, then the object words.
// bool_flags holds the lower-case names of the boolean flags. "--" ends the
// flags: every word after it is an object word.
std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& words,
                                           const std::set<std::string>& bool_flags);

// Flags of one subcommand. Values live in the set; the pointers returned by
// the definers stay valid for its lifetime.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string name, std::string def, std::string help);
  int64_t* Int(std::string name, int64_t def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);

  // Parses flags until the first word that is not a flag; the rest are the
  // object words. Unknown flags, missing or malformed values and a help flag
  // fail with a text naming the parser.
  errs::Status Parse(const std::vector<std::string>& words);
  const std::vector<std::string>& Args() const { return args_; }
  // The first object word, or empty.
  std::string Arg0() const { return args_.empty() ? std::string() : args_.front(); }
  // Whether the flag was given.
  bool Given(std::string_view name) const { return given_.contains(std::string(name)); }
  // The lower-case names of the boolean flags.
  std::set<std::string> BoolNames() const;
  // The reordered words parsed in one step.
  errs::Status ParseReordered(const std::vector<std::string>& words) {
    return Parse(ReorderFlagsFirst(words, BoolNames()));
  }
  // "<name> 可用参数:" and one line per flag.
  std::string Usage() const;

 private:
  enum class Type { kString, kInt, kBool };
  struct Flag {
    Type type;
    std::string help;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<bool> b;
  };
  // A new flag without its value, in definition order.
  Flag& Add(std::string name, Type type, std::string help);
  errs::Status Set(Flag& flag, std::string_view name, std::string_view value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> order_;
  std::set<std::string> given_;
  std::vector<std::string> args_;
};

}  // namespace cli
