// zelk-inspect run as a program: the listing, one kind's terminals as text and as JSON, an
// unknown kind, and the kinds of plugins. Also the JSON string helper the tool writes its output
// with.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_support.h"
#include "json-text.h"

namespace {

// The status is the program's exit code, or -1 when the pipe could not be opened or the program
// did not exit normally, for example when a signal ended it. A test that compares with 0, 1 or 2
// therefore fails in those cases too.
struct Result {
  int status;
  std::string out;
};

// Runs zelk-inspect with `args` and returns its exit status and standard output; the standard
// error is folded into the output when `with_errors` holds. `environment` goes before the
// command ("NAME=value ...").
Result inspect(std::string const& args, bool with_errors = false,
               std::string const& environment = "") {
  // popen hands the line to the shell, which is why a leading NAME=value applies to this one run
  // and leaves the test's own environment alone. The arguments are not quoted: the shell splits
  // them at spaces, so "Sleep --json" arrives as two arguments and a path passed here must not
  // contain spaces.
  std::string const command = environment + " " + std::string(ZELK_INSPECT) + " " + args +
                              (with_errors ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // The check above reports the failure but does not leave the function, so this return keeps the
  // null pipe away from fread.
  if (pipe == nullptr)
    return {-1, ""};
  std::string out;
  std::array<char, 4096> buffer;
  std::size_t n;
  // Reads until the end of the output before pclose, which waits for the program to end. Appending
  // by count keeps any null bytes in the text.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  int const status = pclose(pipe);
  // pclose gives a wait status, not an exit code, so it has to be unpacked before a test can
  // compare it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(InspectJsonText, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The null-byte case passes its length because a plain literal would end at the null: three
  // letters, the null, x and the control byte make 6. The last case shows that UTF-8 bytes beyond
  // ASCII pass through unescaped.
  Case const cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"tab\there\nline\r\b\f", "\"tab\\there\\nline\\r\\b\\f\""},
      {std::string("nul\0x\x1f", 6), "\"nul\\u0000x\\u001f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(zelk::detail::json_string(c.text), c.json);
    // Parsing the expected text with an independent JSON reader guards the table itself: a wrong
    // expectation would not read back as the original string.
    EXPECT_EQ(nlohmann::json::parse(c.json).get<std::string>(), c.text);
  }
}

TEST(InspectListing, ListsTheNodeKindsThenTheDispatcherKinds) {
  Result const r = inspect("");
  ASSERT_EQ(r.status, 0);
  std::size_t const nodes = r.out.find("Node kinds:\n");
  std::size_t const dispatchers = r.out.find("Dispatcher kinds:\n");
  // The heading must be the very first output, so the position is compared with 0 and not just
  // tested for being found.
  ASSERT_EQ(nodes, 0u);
  ASSERT_NE(dispatchers, std::string::npos);
  // The spaces around each name are part of the search. With them "AND" cannot match inside a
  // longer name such as "NAND", nor a kind's name inside another word.
  std::vector<std::string> kinds = {"  AND ", "  Sleep ", "  CollectData "};
#ifdef ZELK_INSPECT_HAVE_AUDIO
  // Expected only in builds that define the macro; the same goes for the DDS kinds below.
  for (char const* audio :
       {"  AudioCapture ", "  AudioPlayback ", "  AudioFileSource ", "  AudioFileSink "})
    kinds.push_back(audio);
#endif
#ifdef ZELK_INSPECT_HAVE_DDS
  for (char const* dds : {"  DdsPublish ", "  DdsSubscribe "})
    kinds.push_back(dds);
#endif
  for (auto const& kind : kinds) {
    std::size_t const at = r.out.find(kind);
    // A kind found after the dispatcher heading is in the wrong section, so its position is
    // checked as well as its presence.
    EXPECT_TRUE(at != std::string::npos && at < dispatchers) << kind;
  }
  // Searching from the dispatcher heading on skips the node section. The two leading spaces keep
  // this from matching the tail of "TriggeredOneShot".
  EXPECT_NE(r.out.find("  OneShot ", dispatchers), std::string::npos);
  EXPECT_NE(r.out.find("  TriggeredOneShot ", dispatchers), std::string::npos);
}

// Inputs, then outputs, each side in name order: definitions do not keep the declaration order.
char const kSleepText[] =
    "Sleep: paces its firings to one per SECONDS of real time\n"
    "  in   INPUT             no default    synchronous\n"
    "  in   INTERRUPT_CYCLE   10 (int)      synchronous\n"
    "         unit: ms\n"
    "         help: above 0 a waiting firing sleeps until its tick; 0 or below it watches busily\n"
    "  in   SECONDS           0.01 (float)  synchronous\n"
    "         values: at least 0\n"
    "         unit: s\n"
    "         help: the length of one period; a period below 100 microseconds lasts 100\n"
    "  in   USE_INPUT_OUTPUT  false (bool)  synchronous\n"
    "         help: whether OUTPUT carries INPUT's value (else an empty value)\n"
    "  out  OUTPUT\n"
    "  out  VALUE\n";
// The spacing is part of what is compared. The name column is as wide as the longest name of the
// kind plus two spaces: here OUTPUT sets it to 8, while USE_INPUT_OUTPUT makes it 18 in the Sleep
// text.
char const kConstantText[] =
    "Constant: pushes the current value of VALUE every firing\n"
    "  in   VALUE   no default  synchronous\n"
    "         help: the value pushed on every firing\n"
    "  out  OUTPUT\n";
// A kind whose inputs have no rule shows no rule lines.
char const kNotText[] =
    "NOT: pushes the negation of INPUT (bool)\n"
    "  in   INPUT   no default  synchronous\n"
    "  out  OUTPUT\n";

// Compares the whole output, so a changed default, help text or column width of these kinds has to
// be carried over into the texts above.
TEST(InspectKind, ShowsTheTerminalsOfABuiltinKind) {
  struct Case {
    char const* kind;
    char const* out;
  };
  Case const cases[] = {
      {"Sleep", kSleepText},
      {"Constant", kConstantText},
      {"NOT", kNotText},
  };
  for (auto const& c : cases) {
    Result const r = inspect(c.kind);
    EXPECT_EQ(r.status, 0) << c.kind;
    EXPECT_EQ(r.out, c.out) << c.kind;
  }
}

#ifdef ZELK_INSPECT_HAVE_DDS
// The DDS kinds of zelk-dds, linked into the tool, show their settings like any kind.
TEST(InspectKind, ShowsTheSettingsOfTheDdsSubscriber) {
  Result const r = inspect("DdsSubscribe");
  ASSERT_EQ(r.status, 0) << r.out;
  // rfind with position 0 can match at the start alone, which makes this a test for a prefix.
  EXPECT_EQ(r.out.rfind("DdsSubscribe: ", 0), 0u) << r.out;
  for (char const* setting : {"  in   TOPIC ", "  in   COUNT ", "  out  OUTPUT"})
    EXPECT_NE(r.out.find(setting), std::string::npos) << setting << " in:\n" << r.out;
}
#endif

TEST(InspectKind, JsonReadsBackAsTheKindAndItsTerminals) {
  Result const r = inspect("Sleep --json");
  ASSERT_EQ(r.status, 0);
  nlohmann::json const kind = nlohmann::json::parse(r.out);
  EXPECT_EQ(kind["name"], "Sleep");
  EXPECT_FALSE(kind["description"].get<std::string>().empty());
  // Fatal, because the fixed indexes below are valid only when all six entries are there.
  ASSERT_EQ(kind["terminals"].size(), 6u);
  // The array has the order of the text listing: INPUT 0, INTERRUPT_CYCLE 1, SECONDS 2,
  // USE_INPUT_OUTPUT 3, then the outputs OUTPUT 4 and VALUE 5. A new Sleep input would shift these
  // indexes.
  nlohmann::json const& seconds = kind["terminals"][2];
  EXPECT_EQ(seconds["name"], "SECONDS");
  EXPECT_EQ(seconds["direction"], "in");
  // The default is given as text with its type beside it, so 0.01 is compared as a string here.
  EXPECT_EQ(seconds["default"]["text"], "0.01");
  EXPECT_EQ(seconds["default"]["type"], "float");
  EXPECT_EQ(seconds["synchronous"], true);
  EXPECT_EQ(kind["terminals"][3]["default"]["text"], "false");
  // INPUT has no default, which is written as null and not as an empty text.
  EXPECT_TRUE(kind["terminals"][0]["default"].is_null());
  EXPECT_EQ(kind["terminals"][5]["name"], "VALUE");
  EXPECT_EQ(kind["terminals"][5]["direction"], "out");

  Result const listing = inspect("--json");
  ASSERT_EQ(listing.status, 0);
  nlohmann::json const all = nlohmann::json::parse(listing.out);
  // Searches by name, so the test does not depend on where Sleep stands among the kinds or on
  // which optional kinds are built in.
  bool found = false;
  for (auto const& k : all["node_kinds"])
    found = found || k["name"] == "Sleep";
  EXPECT_TRUE(found);
  // An exact count: adding or removing a dispatcher kind means changing this number.
  EXPECT_EQ(all["dispatcher_kinds"].size(), 6u);
}

TEST(InspectKind, JsonGivesEveryInputItsRule) {
  Result const r = inspect("Sleep --json");
  ASSERT_EQ(r.status, 0);
  // Held by value on purpose. The parsed document is a temporary, and a reference to its member
  // would dangle after this line.
  nlohmann::json const terminals = nlohmann::json::parse(r.out)["terminals"];
  nlohmann::json const& seconds = terminals[2]["rule"];
  // The bounds are JSON numbers or null. SECONDS has a lower bound of 0 and no upper one, while
  // "range" holds the same rule in words.
  EXPECT_EQ(seconds["min"], 0);
  EXPECT_TRUE(seconds["max"].is_null());
  EXPECT_EQ(seconds["choices"], nlohmann::json::array());
  EXPECT_EQ(seconds["range"], "at least 0");
  EXPECT_EQ(seconds["unit"], "s");
  EXPECT_EQ(seconds["help"], "the length of one period; a period below 100 microseconds lasts 100");
  // An input without a rule has an empty one; an output has none.
  EXPECT_EQ(terminals[0]["rule"], nlohmann::json::parse(R"({"min": null, "max": null,
      "choices": [], "range": "", "unit": "", "help": ""})"));
  // Index 4 is OUTPUT, the first output after the four inputs.
  EXPECT_FALSE(terminals[4].contains("rule"));
  // The description stays apart from the help, empty for the builtins.
  EXPECT_EQ(terminals[2]["description"], "");
}

// A setting the node reads only when a run starts says so, in the listing and in the JSON.
TEST(InspectKind, ASettingFixedDuringARunSaysSo) {
  Result const text = inspect("Delay");
  ASSERT_EQ(text.status, 0);
  // The text before the line break is the end of the preceding line, so the note is found in its
  // place below a setting and with the right indent, not just somewhere in the output.
  EXPECT_NE(text.out.find("ahead\n         fixed during a run\n"), std::string::npos) << text.out;
  Result const json = inspect("Delay --json");
  ASSERT_EQ(json.status, 0);
  nlohmann::json const kind = nlohmann::json::parse(json.out);
  std::map<std::string, nlohmann::json> fixed;
  for (auto const& terminal : kind["terminals"]) {
    // Collects the flag by terminal name and skips terminals without it, so that a missing key and
    // a false value stay distinct below.
    if (terminal.contains("fixed_during_run"))
      fixed[terminal["name"].get<std::string>()] = terminal["fixed_during_run"];
  }
  EXPECT_EQ(fixed["DELAY"], true);
  EXPECT_EQ(fixed["INPUT"], false);
  // Uses count because indexing the map would insert OUTPUT with a null value instead of showing
  // that it is absent.
  EXPECT_EQ(fixed.count("OUTPUT"), 0u);
}

#ifdef ZELK_INSPECT_HAVE_AUDIO
TEST(InspectKind, ChoicesShowAsTheirValues) {
  Result const text = inspect("AudioFileSink");
  ASSERT_EQ(text.status, 0);
  // A text default is shown in quotes, and the description follows the last column on the same
  // line. The choices then get a line of their own below it.
  EXPECT_NE(text.out.find("  in   FORMAT  \"wav16\" (text)  synchronous   wav16, wav24, wav32, "
                          "wav32f, flac or flac24\n"
                          "         values: one of: wav16, wav24, wav32, wav32f, flac, flac24\n"),
            std::string::npos)
      << text.out;
  Result const json = inspect("AudioFileSink --json");
  ASSERT_EQ(json.status, 0);
  nlohmann::json const format = nlohmann::json::parse(json.out)["terminals"][1];
  // Confirms that index 1 really is FORMAT before its rule is read.
  ASSERT_EQ(format["name"], "FORMAT");
  EXPECT_EQ(format["rule"]["choices"],
            nlohmann::json::parse(R"(["wav16", "wav24", "wav32", "wav32f", "flac", "flac24"])"));
}
#endif

#ifdef ZELK_INSPECT_HAVE_DDS
TEST(InspectKind, NumericBoundsReadBackAsNumbers) {
  Result const r = inspect("DdsPublish --json");
  ASSERT_EQ(r.status, 0);
  std::map<std::string, nlohmann::json> rules;
  nlohmann::json const kind = nlohmann::json::parse(r.out);
  // Outputs carry no rule, so value supplies null for them where a plain lookup on the const
  // terminal would not be valid.
  for (auto const& terminal : kind["terminals"])
    rules[terminal["name"].get<std::string>()] = terminal.value("rule", nlohmann::json());
  EXPECT_EQ(rules["DOMAIN"]["min"], 0);
  // Compared with integers, so a bound written as a JSON string such as "230" would fail.
  EXPECT_EQ(rules["DOMAIN"]["max"], 230);
  EXPECT_EQ(rules["DEPTH"]["max"], 1048576);
  EXPECT_EQ(rules["MAX_BLOCKING"]["unit"], "s");
}
#endif

TEST(InspectKind, AnUnknownKindExitsWithOneAndTheNearestNames) {
  // Folds the standard error into the output, so the message is checked together with anything
  // else the tool prints.
  Result const r = inspect("Sleeep", true);
  EXPECT_EQ(r.status, 1);
  // Checks the start of the message up to the nearest name. The names after Sleep are left open,
  // since they depend on which other kinds are known to the tool.
  EXPECT_EQ(r.out.rfind("zelk-inspect: unknown node kind 'Sleeep' (nearest: Sleep, ", 0), 0u)
      << r.out;
  EXPECT_EQ(inspect("Sleeep --json").status, 1);
}

// --- plugins -------------------------------------------------------------------------------------

std::string const kGreeting = ZELK_TEST_GREETING_PLUGIN;
// The text output marks a kind with the plugin's file name alone, while the JSON origin holds a
// path; the tests need both forms.
std::string const kGreetingFile = std::filesystem::path(kGreeting).filename().string();
// The greeting plugin's directory holds that plugin alone.
std::string const kGreetingDirectory = std::filesystem::path(kGreeting).parent_path().string();

TEST(InspectPlugins, ThePluginPathAddsKindsMarkedWithTheirPlugin) {
  Result const r = inspect("", false, "ZELK_PLUGIN_PATH=" + kGreetingDirectory);
  ASSERT_EQ(r.status, 0);
  std::size_t const at = r.out.find("  Greeting ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts out the one line from the kind's name up to, but without, its line break.
  std::string const line = r.out.substr(at, r.out.find('\n', at) - at);
  // The mark must end the line. Its fixed part is 11 characters long, 10 for the opening with its
  // spaces and 1 for the closing bracket, so the substring starts exactly where the mark should.
  // Changing the wording of the mark means changing this number.
  EXPECT_EQ(line.substr(line.size() - kGreetingFile.size() - 11),
            "  [plugin " + kGreetingFile + "]")
      << line;
  // The builtin kinds carry no mark.
  std::size_t const sleep = r.out.find("  Sleep ");
  ASSERT_NE(sleep, std::string::npos);
  // Looks within the Sleep line alone, because the Greeting line of the same listing does carry a
  // mark.
  EXPECT_EQ(r.out.substr(sleep, r.out.find('\n', sleep) - sleep).find("[plugin"),
            std::string::npos);
  // Without the path the kind is not there.
  EXPECT_EQ(inspect("", false, "ZELK_PLUGIN_PATH=").out.find("  Greeting "), std::string::npos);
}

TEST(InspectPlugins, APluginNamedOnTheCommandLineIsDescribed) {
  // Here the option comes before the kind; the JSON test below puts it last, so both orders are
  // covered.
  Result const r = inspect("--plugin " + kGreeting + " Greeting");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Greeting: pushes \"hello, NAME\" for every NAME  [plugin " + kGreetingFile +
                       "]\n"
                       "  in   NAME    \"world\" (text)  synchronous   whom to greet\n"
                       "         help: the name that follows \"hello, \"\n"
                       "  out  OUTPUT                                the greeting\n");
}

TEST(InspectPlugins, JsonGivesEveryKindItsOrigin) {
  Result const kind = inspect("Greeting --json --plugin " + kGreeting);
  ASSERT_EQ(kind.status, 0);
  // For a plugin named on the command line the origin is the path as it was passed.
  EXPECT_EQ(nlohmann::json::parse(kind.out)["origin"], kGreeting);

  Result const listing = inspect("--json", false, "ZELK_PLUGIN_PATH=" + kGreetingDirectory);
  ASSERT_EQ(listing.status, 0);
  nlohmann::json const all = nlohmann::json::parse(listing.out);
  std::map<std::string, std::string> origins;
  for (auto const& k : all["node_kinds"])
    origins[k["name"]] = k["origin"];
  // For a plugin found through the search path the origin is the directory joined with the file
  // name, so it can be traced to its file even when file names repeat across directories.
  EXPECT_EQ(origins["Greeting"], std::filesystem::path(kGreetingDirectory) / kGreetingFile);
  EXPECT_EQ(origins["Sleep"], "builtin");
  EXPECT_EQ(all["dispatcher_kinds"][0]["origin"], "builtin");
}

TEST(InspectPlugins, APluginThatFailsToLoadExitsWithOneAndItsMessage) {
  std::string const throwing = ZELK_TEST_THROWING_PLUGIN;
  zelk_test::TempDir dir;
  // Puts the failing plugin into a temporary directory under another name, so the search path can
  // lead to it and the message can be seen to name the file that was found there.
  std::filesystem::copy_file(throwing, dir.file("broken.so"));
  // Builds the full expected output for a path, including the closing line break.
  auto const refused = [](std::string const& path) {
    return "zelk-inspect: plugin '" + path + "': the greeting plugin refuses to register\n";
  };
  struct Case {
    std::string args;
    std::string environment;
    std::string message;
  };
  // The plugin fails when named alone, when it follows one that loads and a valid kind is asked
  // for, and when it is found through the search path in JSON mode.
  Case const cases[] = {
      {"--plugin " + throwing, "", refused(throwing)},
      {"Greeting --plugin " + kGreeting + " --plugin " + throwing, "", refused(throwing)},
      {"--json", "ZELK_PLUGIN_PATH=" + dir.path(), refused(dir.file("broken.so"))},
  };
  for (auto const& c : cases) {
    Result const r = inspect(c.args, true, c.environment);
    EXPECT_EQ(r.status, 1) << c.args;
    // An exact match over both streams: after a failed load nothing else may be printed, neither
    // the description of Greeting in the second case nor any JSON in the third.
    EXPECT_EQ(r.out, c.message) << c.args;
  }
  // The option without its path is a usage error with status 2, kept apart from the status 1 of a
  // plugin that fails to load.
  EXPECT_EQ(inspect("--plugin").status, 2);
}

}  // namespace
