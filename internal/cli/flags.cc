#include "internal/cli/flags.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace cli {
namespace {

struct ValueOption {
  std::string_view name;
  std::string_view missing;  // the failure when the value is missing
};

constexpr ValueOption kValueOptions[] = {
    {"--url", "--url 需要提供地址参数"},
    {"--password", "--password 需要提供密码参数"},
    {"--token", "--token 需要提供凭证参数"},
    {"--workdir", "--workdir 需要提供目录参数"},
};

std::string* Target(GlobalOptions& o, std::string_view name) {
  if (name == "--url") return &o.url;
  if (name == "--password") return &o.password;
  if (name == "--token") return &o.token;
  return &o.workdir;
}

const std::set<std::string>& SubcommandWords() {
  static const std::set<std::string> words = {
      "ctl",   "status",  "overview", "network", "networks", "source",     "sources",
      "tailscale", "node", "nodes",   "ddns",    "domain",   "domains",    "zone",
      "zones", "sync",    "preview",  "audit",   "logs",     "settings",   "agent-guide",
      "version", "--version", "-v",   "help",    "--help",   "-h"};
  return words;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

errs::Result<GlobalOptions> ExtractGlobalOptions(const std::vector<std::string>& args) {
  GlobalOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string low = text::AsciiToLower(text::TrimSpace(args[i]));
    if (low == "--json" || low == "-j") {
      o.json = true;
      continue;
    }
    bool taken = false;
    for (const auto& opt : kValueOptions) {
      if (low == opt.name) {
        if (i + 1 >= args.size()) return errs::Fail(errs::New(std::string(opt.missing)));
        *Target(o, opt.name) = args[++i];
        taken = true;
        break;
      }
      std::string prefix = std::string(opt.name) + "=";
      if (low.starts_with(prefix)) {
        // The value keeps its spelling; the option name is cut by length
        // from the trimmed word.
        std::string_view word = text::TrimSpace(args[i]);
        *Target(o, opt.name) = std::string(word.substr(prefix.size()));
        taken = true;
        break;
      }
    }
    if (!taken) o.words.push_back(args[i]);
  }
  return o;
}

bool IsSubcommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string low = text::AsciiToLower(text::TrimSpace(args[i]));
    if (low.empty()) continue;
    if (low == "--help" || low == "-h" || low == "--version" || low == "-v") return true;
    if (low == "--json" || low == "-j") continue;
    bool skip = false;
    for (const auto& opt : kValueOptions) {
      if (low == opt.name) {
        ++i;
        skip = true;
        break;
      }
      if (low.starts_with(std::string(opt.name) + "=")) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    if (low.starts_with("-")) return false;
    return SubcommandWords().contains(low);
  }
  return false;
}

std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& words,
                                           const std::set<std::string>& bool_flags) {
  std::vector<std::string> flags;
  std::vector<std::string> objects;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      objects.insert(objects.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     words.end());
      break;
    }
    if (!w.starts_with("-") || w == "-") {
      objects.push_back(w);
      continue;
    }
    flags.push_back(w);
    std::string_view name(w);
    while (name.starts_with("-")) name.remove_prefix(1);
    if (name.find('=') != std::string_view::npos) continue;
    if (bool_flags.contains(text::AsciiToLower(name))) continue;
    if (i + 1 < words.size() && !words[i + 1].starts_with("-")) flags.push_back(words[++i]);
  }
  flags.insert(flags.end(), objects.begin(), objects.end());
  return flags;
}

FlagSet::Flag& FlagSet::Add(std::string name, Type type, std::string help) {
  order_.push_back(name);
  Flag& f = flags_[std::move(name)];
  f = Flag{type, std::move(help), nullptr, nullptr, nullptr};
  return f;
}

std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = Add(std::move(name), Type::kString, std::move(help));
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string help) {
  Flag& f = Add(std::move(name), Type::kInt, std::move(help));
  f.i = std::make_unique<int64_t>(def);
  return f.i.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = Add(std::move(name), Type::kBool, std::move(help));
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

std::set<std::string> FlagSet::BoolNames() const {
  std::set<std::string> out;
  for (const auto& [name, f] : flags_) {
    if (f.type == Type::kBool) out.insert(text::AsciiToLower(name));
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = name_ + " 可用参数:";
  for (const auto& name : order_) {
    const Flag& f = flags_.find(name)->second;
    std::string kind = f.type == Type::kString ? " <文本>" : f.type == Type::kInt ? " <整数>" : "";
    out += fmt::format("\n  --{}{}  {}", name, kind, f.help);
  }
  return out;
}

errs::Status FlagSet::Set(Flag& flag, std::string_view name, std::string_view value) {
  switch (flag.type) {
    case Type::kString:
      *flag.s = std::string(value);
      break;
    case Type::kInt: {
      int64_t v = 0;
      std::string_view digits = value;
      if (digits.starts_with("+")) digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return errs::Fail(errs::Newf("{}: 参数 -{} 的值 {} 不是有效整数", name_, name,
                                     text::Quote(value)));
      }
      *flag.i = v;
      break;
    }
    case Type::kBool: {
      auto v = ParseBool(value);
      if (!v) {
        return errs::Fail(errs::Newf("{}: 参数 -{} 的值 {} 不是有效布尔值", name_, name,
                                     text::Quote(value)));
      }
      *flag.b = *v;
      break;
    }
  }
  given_.insert(std::string(name));
  return {};
}

errs::Status FlagSet::Parse(const std::vector<std::string>& words) {
  args_.clear();
  size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() < 2 || w[0] != '-') break;
    int dashes = w[1] == '-' ? 2 : 1;
    if (dashes == 2 && w.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view name = w.substr(static_cast<size_t>(dashes));
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errs::Fail(errs::Newf("{}: 参数格式错误 {}", name_, w));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return errs::Fail(errs::New(Usage()));
      return errs::Fail(errs::Newf("{}: 未知参数 -{}（{}）", name_, name,
                                   order_.empty() ? std::string("该命令不接受参数")
                                                  : "可用: --" + text::Join(order_, ", --")));
    }
    Flag& flag = it->second;
    if (!value) {
      if (flag.type == Type::kBool) {
        value = "true";
      } else {
        if (i + 1 >= words.size()) {
          return errs::Fail(errs::Newf("{}: 参数 -{} 需要提供值", name_, name));
        }
        value = words[++i];
      }
    }
    if (auto st = Set(flag, name, *value); !st) return st;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

}  // namespace cli
