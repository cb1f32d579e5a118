/*
 * Turns environment variables and arguments into the options of the web or the load program, or
 * into an exit code with the text to show. Defaults are read from the environment first, so a bad
 * number there ends with 1 before the arguments are looked at, even before a request for help. The
 * parser then classifies the arguments, walks through them and leaves early by throwing ParseStop,
 * which its parse() turns into a result. Values given as arguments replace the defaults last.
 * Nothing is printed here.
 */
#include "entry/options.hpp"

#include "config/bootstrap.hpp"
#include "config/paths.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "config/bootstrap.hpp"

namespace quorvel::entry {

using config::env_nonempty;
using config::env_value;

namespace {

size_t text_length(std::string_view s) {  // in characters
  size_t n = 0;
  for (unsigned char c : s) {
    // Skips UTF-8 continuation bytes: "serviço" is 8 bytes but counts 7, so accented text does not
    // shift the columns.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Greedy word wrap of `text` into lines of at most `width` characters.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    pos = end;
    // At width 10, "abcd efgh ij" breaks before "ij", since 9 + 1 + 2 is over 10. A word longer
    // than the width is not cut and takes a line of its own.
    if (!line.empty() && text_length(line) + 1 + text_length(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// COLUMNS wins over the real terminal when it holds 1 to 9999; any other value is passed over.
// Output that is not a terminal, or one that reports no columns, gives 80.
int terminal_columns() {
  if (auto v = env_nonempty("COLUMNS")) {
    if (auto n = config::parse_int(*v); n && *n > 0 && *n < 10000) return static_cast<int>(*n);
  }
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// --- a small command-line parser with the behaviour of the usual one ----------

struct OptionDef {
  std::string flag;     // "--host"
  std::string metavar;  // "HOST"; empty for a switch
  std::string help;
  bool integer = false;  // the value must be a whole number
  bool is_switch() const { return metavar.empty(); }
};

// Holds only what the arguments gave, so a missing flag means that the default stands.
struct ParsedArgs {
  std::map<std::string, std::string> values;  // flag -> last value
  std::map<std::string, bool> switches;
};

// Thrown by fail() and by the help option from any depth of the parse, and caught in parse(), so
// it does not reach the callers.
struct ParseStop {
  OptionExit exit;
};

class ArgParser {
public:
  ArgParser(std::string prog, std::string description, std::vector<OptionDef> options)
      : prog_(std::move(prog)), description_(std::move(description)), options_(std::move(options)) {
    // Measured once, so that usage and help wrap alike; two columns stay free, 80 giving 78.
    width_ = terminal_columns() - 2;
  }

  // Either the parsed values or how the program ends.
  std::variant<ParsedArgs, OptionExit> parse(const std::vector<std::string>& args) const {
    try {
      return run(args);
    } catch (const ParseStop& stop) {
      return stop.exit;
    }
  }

private:
  static constexpr const char* kHelpText = "show this help message and exit";

  struct Match {
    int index = -1;  // -1: help; otherwise into options_
    std::string flag;
    // "--host=" gives an empty text here, "--host" gives none; only the second takes its value
    // from the next argument.
    std::optional<std::string> explicit_value;
  };
  // One classified argument: a known option, an unknown option-like word, or a plain word.
  struct Classified {
    enum Kind { option, unknown_option, word } kind = word;
    Match match;
  };

  std::vector<std::pair<std::string, int>> flags() const {  // every option string, in order
    // Help comes first and the options follow in their declared order, which is also the order of
    // the names in an ambiguity error.
    std::vector<std::pair<std::string, int>> out{{"-h", -1}, {"--help", -1}};
    for (size_t i = 0; i < options_.size(); ++i) out.emplace_back(options_[i].flag, static_cast<int>(i));
    return out;
  }

  std::string invocation(int index) const {
    if (index < 0) return "-h, --help";
    const auto& o = options_[static_cast<size_t>(index)];
    return o.is_switch() ? o.flag : o.flag + " " + o.metavar;
  }

  std::string flag_name(int index) const { return index < 0 ? "-h/--help" : options_[static_cast<size_t>(index)].flag; }

  [[noreturn]] void fail(const std::string& message) const {
    throw ParseStop{OptionExit{2, "", usage() + "\n" + prog_ + ": error: " + message + "\n"}};
  }

  // Accepts "-5", "-1.5" and "-.5", but not "-5." or "-1e3". It lets a negative number follow an
  // option as its value instead of being taken for an unknown option.
  static bool looks_negative_number(const std::string& a) {
    if (a.size() < 2 || a[0] != '-') return false;
    size_t i = 1;
    bool digits_before = false;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) {
      ++i;
      digits_before = true;
    }
    if (i == a.size()) return digits_before;
    if (a[i] != '.') return false;
    ++i;
    bool digits_after = false;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) {
      ++i;
      digits_after = true;
    }
    return i == a.size() && digits_after;
  }

  Classified classify(const std::string& a) const {
    Classified c;
    // An empty text and a lone "-" are plain words, so they can be values.
    if (a.empty() || a[0] != '-' || a.size() == 1) return c;
    const auto all = flags();
    for (const auto& [flag, index] : all) {
      if (flag == a) {
        c.kind = Classified::option;
        c.match = {index, flag, std::nullopt};
        return c;
      }
    }
    // The full name is tried before prefixes. Only the first "=" splits, so "--host=a=b" gives
    // "a=b".
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      const std::string name = a.substr(0, eq);
      for (const auto& [flag, index] : all) {
        if (flag == name) {
          c.kind = Classified::option;
          c.match = {index, flag, a.substr(eq + 1)};
          return c;
        }
      }
    }
    // Unambiguous prefixes of the long options, and "-h" with text glued to it.
    std::vector<Match> found;
    // "--po=80" is taken as --port with 80, while "--h" fits both --help and --host and ends as
    // ambiguous. A new option can therefore make a shortened form that worked before ambiguous.
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      const std::string prefix = a.substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = a.substr(eq + 1);
      for (const auto& [flag, index] : all) {
        if (flag.rfind(prefix, 0) == 0) found.push_back({index, flag, value});
      }
    } else {
      for (const auto& [flag, index] : all) {
        // "-h5" becomes the help option with the text "5", which run() then refuses because help
        // takes no value.
        if (flag == a.substr(0, 2)) found.push_back({index, flag, a.substr(2)});
        else if (flag.rfind(a, 0) == 0) found.push_back({index, flag, std::nullopt});
      }
    }
    if (found.size() > 1) {
      std::string names;
      for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.flag;
      fail("ambiguous option: " + a + " could match " + names);
    }
    if (found.size() == 1) {
      c.kind = Classified::option;
      c.match = found.front();
      return c;
    }
    // Text with a space in it, such as "-my host", also counts as a plain word.
    if (looks_negative_number(a) || a.find(' ') != std::string::npos) return c;
    // An unknown option cannot serve as a value: "--host --foo" ends with "expected one argument".
    c.kind = Classified::unknown_option;
    return c;
  }

  ParsedArgs run(const std::vector<std::string>& args) const {
    std::vector<Classified> kinds;
    kinds.reserve(args.size());
    // Stays at the argument count when there is no "--", and the last loop then adds nothing.
    size_t dashdash = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        dashdash = i;
        break;
      }
      // All arguments up to "--" are classified before any is acted on, so "--help --h" ends with
      // the ambiguity error and not with the help. The positions in `kinds` match those in `args`,
      // which the second loop relies on.
      kinds.push_back(classify(args[i]));
    }
    ParsedArgs out;
    std::vector<std::string> extras;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const Classified& c = kinds[i];
      if (c.kind != Classified::option) {
        // Leftovers are gathered and refused together after the loop, so "foo --help" still shows
        // the help.
        extras.push_back(args[i]);
        continue;
      }
      const Match& m = c.match;
      const bool takes_value = m.index >= 0 && !options_[static_cast<size_t>(m.index)].is_switch();
      if (!takes_value) {
        // Refuses "--migrate-only=yes", and it must come before the help test so that "--help=x"
        // is an error too.
        if (m.explicit_value) fail("argument " + flag_name(m.index) + ": ignored explicit argument '" + *m.explicit_value + "'");
        // Help acts when its turn comes: a bad --port value before it fails first, one after it is
        // not looked at.
        if (m.index < 0) throw ParseStop{OptionExit{0, help(), ""}};
        out.switches[options_[static_cast<size_t>(m.index)].flag] = true;
        continue;
      }
      std::string value;
      if (m.explicit_value) {
        // The limit is `kinds`, which ends at "--", so a value is not taken from beyond it.
        value = *m.explicit_value;
      } else if (i + 1 < kinds.size() && kinds[i + 1].kind == Classified::word) {
        value = args[++i];
      } else {
        fail("argument " + flag_name(m.index) + ": expected one argument");
      }
      if (options_[static_cast<size_t>(m.index)].integer) {
        auto n = config::parse_int(value);
        // Checked against the 32-bit range here so that the later cast in int_value() loses
        // nothing.
        if (!n || *n < INT32_MIN || *n > INT32_MAX) {
          fail("argument " + flag_name(m.index) + ": invalid int value: '" + value + "'");
        }
      }
      // A repeated option overwrites the earlier one: "--port 1 --port 2" keeps 2.
      out.values[options_[static_cast<size_t>(m.index)].flag] = value;
    }
    // Starts at the "--" itself, so even a lone "--" is refused as unrecognized.
    for (size_t i = dashdash; i < args.size(); ++i) extras.push_back(args[i]);
    if (!extras.empty()) {
      std::string joined;
      for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
      fail("unrecognized arguments: " + joined);
    }
    return out;
  }

public:
  // The value of an integer option (checked while parsing), or `fallback`.
  static int int_value(const ParsedArgs& parsed, const std::string& flag, int fallback) {
    auto it = parsed.values.find(flag);
    if (it == parsed.values.end()) return fallback;
    return static_cast<int>(config::parse_int(it->second).value_or(fallback));
  }

  // The usage text without its line end.
  std::string usage() const {
    const std::string prefix = "usage: ";
    std::vector<std::string> parts{"[-h]"};
    // The index comes from the element's address, so the loop must go by reference; a copy would
    // give a meaningless distance.
    for (const auto& o : options_) parts.push_back("[" + invocation(static_cast<int>(&o - options_.data())) + "]");
    std::string line = prog_;
    for (const auto& p : parts) line += " " + p;
    const size_t text_width = static_cast<size_t>(std::max(width_, 1));
    if (text_length(prefix) + text_length(line) <= text_width) return prefix + line;

    auto get_lines = [&](const std::vector<std::string>& items, size_t indent, bool first_has_prefix) {
      std::vector<std::string> lines;
      std::vector<std::string> current;
      // Starts one below the indent because each item adds its length plus one for a space, which
      // the first item does not have: indent 11 and "[-h]" give 10 + 4 + 1 = 15, the true width.
      size_t len = (first_has_prefix ? prefix.size() : indent) - 1;
      auto flush = [&] {
        std::string l(indent, ' ');
        for (size_t k = 0; k < current.size(); ++k) l += (k ? " " : "") + current[k];
        lines.push_back(l);
        current.clear();
      };
      for (const auto& item : items) {
        // The test for a non-empty line keeps an item wider than the limit from pushing out an
        // empty line before it.
        if (len + 1 + text_length(item) > text_width && !current.empty()) {
          flush();
          len = indent - 1;
        }
        current.push_back(item);
        len += text_length(item) + 1;
      }
      if (!current.empty()) flush();
      // The first line loses its indent because "usage: " is put in front of the joined lines at
      // the end.
      if (first_has_prefix && !lines.empty()) lines[0] = lines[0].substr(indent);
      return lines;
    };

    std::vector<std::string> lines;
    // A program name that leaves room has the options lined up after it; at width 78 that holds up
    // to 51 characters, as 7 + 51 is within 58.5. A longer name stands alone, with the options on
    // lines indented by 7.
    if (static_cast<double>(prefix.size() + text_length(prog_)) <= 0.75 * static_cast<double>(text_width)) {
      std::vector<std::string> items{prog_};
      items.insert(items.end(), parts.begin(), parts.end());
      lines = get_lines(items, prefix.size() + text_length(prog_) + 1, true);
    } else {
      lines = get_lines(parts, prefix.size(), false);
      lines.insert(lines.begin(), prog_);
    }
    std::string out = prefix;
    for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
    return out;
  }

  std::string help() const {
    std::string out = usage() + "\n\n";
    const size_t text_width = static_cast<size_t>(std::max(width_, 11));
    for (const auto& l : wrap(description_, text_width)) out += l + "\n";
    out += "\noptions:\n";

    const int indent = 2;
    const int max_help_position = std::min(24, std::max(width_ - 20, 4));
    size_t max_len = text_length(invocation(-1)) + indent;
    for (size_t i = 0; i < options_.size(); ++i) {
      max_len = std::max(max_len, text_length(invocation(static_cast<int>(i))) + indent);
    }
    // For the web options the longest entry, "--log-level LOG_LEVEL", has 21 characters; 21 + 2 +
    // 2 is 25, capped at 24. At width 78 this leaves 54 columns for help texts and 20 for the
    // entries.
    const int help_position = std::min(static_cast<int>(max_len) + 2, max_help_position);
    const size_t help_width = static_cast<size_t>(std::max(width_ - help_position, 11));
    const int action_width = help_position - indent - 2;

    auto item = [&](int index, const std::string& help_text) {
      const std::string header = invocation(index);
      // Options declared without a help text show their entry alone.
      if (help_text.empty()) {
        out += std::string(indent, ' ') + header + "\n";
        return;
      }
      const auto help_lines = wrap(help_text, help_width);
      // "--migrate-only" has 14 characters, is padded to 20 and its text starts at column 24 on
      // the same line. An entry over 20 puts its text on the next line at that same column.
      if (static_cast<int>(text_length(header)) <= action_width) {
        out += std::string(indent, ' ') + header +
               std::string(static_cast<size_t>(action_width) - text_length(header), ' ') + "  ";
      } else {
        out += std::string(indent, ' ') + header + "\n" + std::string(static_cast<size_t>(help_position), ' ');
      }
      for (size_t k = 0; k < help_lines.size(); ++k) {
        if (k) out += std::string(static_cast<size_t>(help_position), ' ');
        out += help_lines[k] + "\n";
      }
    };
    item(-1, kHelpText);
    for (size_t i = 0; i < options_.size(); ++i) item(static_cast<int>(i), options_[i].help);
    return out;
  }

private:
  std::string prog_;
  std::string description_;
  std::vector<OptionDef> options_;
  int width_ = 78;
};

// A default converted while the parser is built; a bad value ends the program with 1.
struct BadDefault {
  // Thrown by int_default() and caught in both parse functions, which return its message with exit
  // code 1.
  std::string message;
};

// First of the variables that is present and not empty.
std::optional<std::pair<std::string, std::string>> first_set(std::initializer_list<const char*> names) {
  // The order of the names is their priority; a variable that is set but empty gives way to the
  // next.
  for (const char* n : names) {
    if (auto v = env_nonempty(n)) return std::make_pair(std::string(n), *v);
  }
  return std::nullopt;
}

std::string text_default(std::initializer_list<const char*> names, const std::string& fallback) {
  auto v = first_set(names);
  return v ? v->second : fallback;
}

int int_default(std::initializer_list<const char*> names, int fallback) {
  auto v = first_set(names);
  if (!v) return fallback;
  auto n = config::parse_int(v->second);
  // A bad number in the first variable found ends the program; the next name is not tried in its
  // place.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    throw BadDefault{"Valor inteiro invalido em " + v->first + ": '" + v->second + "'"};
  }
  return static_cast<int>(*n);
}

// The log level: the variable's value whenever it exists, even empty.
std::string log_level_default(const char* name) { return env_value(name).value_or("info"); }

}  // namespace

std::variant<WebOptions, OptionExit> parse_web_options(const std::string& prog, const std::vector<std::string>& args) {
  WebOptions defaults;
  // Runs even when the arguments give their own port, so a bad port variable stops the program
  // despite a valid --port.
  try {
    defaults.host = text_default({"QUORVEL_V2_WEB_HOST", "QUORVEL_WEB_HOST"}, "127.0.0.1");
    defaults.port = int_default({"QUORVEL_V2_WEB_PORT", "QUORVEL_WEB_PORT"}, 8000);
    defaults.log_level = log_level_default("QUORVEL_V2_WEB_LOG_LEVEL");
    defaults.workers = int_default({"QUORVEL_V2_WEB_WORKERS"}, 1);
  } catch (const BadDefault& bad) {
    return OptionExit{1, "", bad.message + "\n"};
  }
  ArgParser parser(prog, "Quorvel APS V2 - serviço web independente",
                   {{"--host", "HOST", ""},
                    {"--port", "PORT", "", true},
                    {"--log-level", "LOG_LEVEL", ""},
                    {"--workers", "WORKERS", "", true},
                    {"--migrate-only", "", "prepara a estrutura desta versao e encerra"}});
  auto parsed = parser.parse(args);
  if (auto* stop = std::get_if<OptionExit>(&parsed)) return *stop;
  const auto& values = std::get<ParsedArgs>(parsed);
  WebOptions o = defaults;
  // An empty "--host=" does replace the default, unlike an empty host variable, which is passed
  // over.
  if (auto it = values.values.find("--host"); it != values.values.end()) o.host = it->second;
  o.port = ArgParser::int_value(values, "--port", defaults.port);
  if (auto it = values.values.find("--log-level"); it != values.values.end()) o.log_level = it->second;
  o.workers = ArgParser::int_value(values, "--workers", defaults.workers);
  // Switches are stored only when given, so the entry's presence is the answer.
  o.migrate_only = values.switches.count("--migrate-only") > 0;
  return o;
}

std::variant<CargaOptions, OptionExit> parse_carga_options(const std::string& prog,
                                                           const std::vector<std::string>& args) {
  CargaOptions defaults;
  try {
    defaults.host = text_default({"QUORVEL_V2_CARGA_HOST", "ORVALIS_CARGA_HOST"}, "127.0.0.1");
    // The bootstrap's default (8101 packaged, 8201 otherwise), so the web
    // program's status probe finds the service where it looks.
    defaults.port = int_default({"QUORVEL_V2_CARGA_PORT", "ORVALIS_CARGA_PORT"},
                                config::packaged_app_dir() ? config::COMPILED_CARGA_PORT : config::DEFAULT_CARGA_PORT);
    defaults.log_level = log_level_default("QUORVEL_V2_CARGA_LOG_LEVEL");
  } catch (const BadDefault& bad) {
    return OptionExit{1, "", bad.message + "\n"};
  }
  // Without --migrate-only in this list, that argument ends the load program with code 2 as
  // unrecognized.
  ArgParser parser(prog, "Quorvel APS V2 - serviço de carga independente",
                   {{"--host", "HOST", ""}, {"--port", "PORT", "", true}, {"--log-level", "LOG_LEVEL", ""}});
  auto parsed = parser.parse(args);
  if (auto* stop = std::get_if<OptionExit>(&parsed)) return *stop;
  const auto& values = std::get<ParsedArgs>(parsed);
  // Starts from the environment's defaults, so each option not given as an argument keeps its
  // value from there.
  CargaOptions o = defaults;
  if (auto it = values.values.find("--host"); it != values.values.end()) o.host = it->second;
  o.port = ArgParser::int_value(values, "--port", defaults.port);
  if (auto it = values.values.find("--log-level"); it != values.values.end()) o.log_level = it->second;
  return o;
}

}  // namespace quorvel::entry
