// Nemo's actions and Dolphin's service menus as the file managers read
// them: key files whose Exec and condition lines, with the field codes
// expanded and quoted as each file manager does, start the helper with one
// argument per file; the helper then starts the client (a recorder) from
// the install folder or answers whether the item is offered.
#include "shell_ext/menu_files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "shell_ext/context_menu.h"
#include "shell_ext/test_menu_support.h"
#include "testing/support/command_output.h"

namespace Norvane {
namespace {

const std::string kFolder = NORVANE_MENU_FOLDER;
const std::string kHelperInstalled = std::string(NORVANE_INSTALL_FOLDER) + std::string(kMenuActionProgram);

std::string Quoted(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    // Nemo puts its quotes around the text as it stands; KDE's quoting of
    // an argument ends and reopens the quotes around a quote inside.
    if (quote == '\'' && c == '\'') out += "'\\''";
    else out += c;
  }
  return out + quote;
}

std::string Uri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string s = uri ? uri : "";
  g_free(uri);
  return s;
}

// A line with its file codes (%U as URIs, %F as paths) expanded, each file
// quoted with `quote`, split into arguments as the file manager does; the
// installed helper replaced by the one built here.
// Without `expand` the codes stay as they stand.
std::vector<std::string> Expand(const std::string& line, const std::vector<std::string>& paths, char quote,
                                bool expand = true) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (expand && line[i] == '%' && i + 1 < line.size() && (line[i + 1] == 'U' || line[i + 1] == 'F')) {
      const bool uris = line[++i] == 'U';
      for (size_t k = 0; k < paths.size(); ++k) {
        if (k) text += ' ';
        text += Quoted(uris ? Uri(paths[k]) : paths[k], quote);
      }
    } else {
      text += line[i];
    }
  }
  gchar** argv = nullptr;
  std::vector<std::string> args;
  if (!g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr)) return args;
  for (gchar** a = argv; *a; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  if (!args.empty() && args[0] == kHelperInstalled) args[0] = NORVANE_MENU_ACTION;
  return args;
}

struct KeyFile {
  explicit KeyFile(const std::string& name) {
    loaded = g_key_file_load_from_file(file, (kFolder + "/" + name).c_str(), G_KEY_FILE_NONE, nullptr);
  }
  ~KeyFile() { g_key_file_free(file); }
  std::string Get(const char* group, const char* key) const {
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    std::string s = value ? value : "(none)";
    g_free(value);
    return s;
  }
  GKeyFile* file = g_key_file_new();
  bool loaded = false;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class MenuFiles : public ::testing::Test {
 protected:
  std::string Make(const std::string& name) {
    const std::string path = sandbox_.folder() + "/" + name;
    std::ofstream(path) << "container";
    return path;
  }
  std::vector<std::string> Started(const std::vector<std::string>& argv) {
    EXPECT_EQ(std::optional<int>(0), test::RunProgram(argv)) << argv[0];
    return sandbox_.TakeRecord(std::chrono::milliseconds(500)).value_or(std::vector<std::string>{"(no start)"});
  }
  test::MenuSandbox sandbox_{NORVANE_ARGV_RECORDER};
};

TEST_F(MenuFiles, NemoActionsStartTheClientAndAskTheDecisionForEachSelection) {
  const std::string odd = Make("Sam's \"Q3\" $HOME `x`\\ \nünï.nrv");
  const std::string other = Make("plain; file %U.txt");
  const std::string link = Make("Link.LNK");
  const std::string client = sandbox_.install() + "norvane";
  struct Selection {
    std::vector<std::string> paths;
    std::vector<MenuCommand> offered;
  };
  const Selection selections[] = {
      {{odd}, {MenuCommand::Decrypt, MenuCommand::Unlock}},
      {{other}, {MenuCommand::Encrypt}},
      {{odd, other}, {MenuCommand::Encrypt}},
      {{link}, {}},
  };
  for (uint32_t i = 0; i < kMenuCommandCount; ++i) {
    const MenuCommandInfo& info = kMenuCommands[i];
    SCOPED_TRACE(info.name);
    KeyFile action("norvane-" + Lower(info.name) + ".nemo_action");
    ASSERT_TRUE(action.loaded);
    EXPECT_EQ(std::string(info.text), action.Get("Nemo Action", "Name"));
    EXPECT_EQ(std::string(info.help), action.Get("Nemo Action", "Comment"));
    EXPECT_EQ("double", action.Get("Nemo Action", "Quote"));
    EXPECT_EQ(i == 0 ? "any;" : "nrv;", action.Get("Nemo Action", "Extensions"));
    gsize count = 0;
    gchar** conditions = g_key_file_get_string_list(action.file, "Nemo Action", "Conditions", &count, nullptr);
    ASSERT_EQ(1u, count);
    const std::string condition = conditions[0];
    g_strfreev(conditions);
    ASSERT_EQ("exec ", condition.substr(0, 5));

    for (const Selection& s : selections) {
      SCOPED_TRACE(s.paths[0]);
      const bool offered = std::find(s.offered.begin(), s.offered.end(), MenuCommand(i)) != s.offered.end();
      EXPECT_EQ(std::optional<int>(offered ? 0 : 1), test::RunProgram(Expand(condition.substr(5), s.paths, '"')));
      if (!offered) continue;
      std::vector<std::string> expected{client, std::string("/S") + info.letter};
      expected.insert(expected.end(), s.paths.begin(), s.paths.end());
      EXPECT_EQ(expected, Started(Expand(action.Get("Nemo Action", "Exec"), s.paths, '"')));
    }
    // A condition line Nemo leaves unexpanded knows no selection: offered,
    // as the extension already chose the item.
    EXPECT_EQ(std::optional<int>(0), test::RunProgram(Expand(condition.substr(5), {}, '"', false)));
  }
}

TEST_F(MenuFiles, DolphinServiceMenusAreValidAndStartTheClientForEachFile) {
  const std::string vault = Make("it's \"mine\" $PATH\n.nrv");
  const std::string other = Make("other file.txt");
  const std::string client = sandbox_.install() + "norvane";
  struct Menu {
    std::string file;
    std::string mimeType;
    std::vector<MenuCommand> commands;
    std::vector<std::string> paths;
  };
  const Menu menus[] = {
      {"norvane-encrypt.desktop", "all/all;", {MenuCommand::Encrypt}, {vault, other}},
      {"norvane-secure-drive.desktop", std::string(kSecureDriveMimeType) + ";",
       {MenuCommand::Decrypt, MenuCommand::Unlock, MenuCommand::Lock}, {vault}},
  };
  for (const Menu& m : menus) {
    SCOPED_TRACE(m.file);
    // The validator knows no service menus: only its complaints about the
    // keys a service menu has beyond an application's, and about KDE's
    // type of every file, are expected.
    const auto complaints =
        test::CommandOutputLines("/usr/bin/desktop-file-validate '" + kFolder + "/" + m.file + "' 2>&1");
    for (const auto& line : complaints) {
      EXPECT_TRUE(line.find("the type is \"Service\" while this key is only valid for type \"Application\"") !=
                      std::string::npos ||
                  line.find("\"all/all\" which is an invalid MIME type") != std::string::npos)
          << line;
    }
    KeyFile menu(m.file);
    ASSERT_TRUE(menu.loaded);
    EXPECT_EQ(m.mimeType, menu.Get("Desktop Entry", "MimeType"));
    EXPECT_EQ("file", menu.Get("Desktop Entry", "X-KDE-Protocols"));
    std::string actions;
    for (MenuCommand c : m.commands) actions += Lower(InfoOf(c).name) + ";";
    EXPECT_EQ(actions, menu.Get("Desktop Entry", "Actions"));
    for (MenuCommand c : m.commands) {
      const std::string group = "Desktop Action " + Lower(InfoOf(c).name);
      EXPECT_EQ(std::string(InfoOf(c).text), menu.Get(group.c_str(), "Name"));
      std::vector<std::string> expected{client, std::string("/S") + InfoOf(c).letter};
      expected.insert(expected.end(), m.paths.begin(), m.paths.end());
      EXPECT_EQ(expected, Started(Expand(menu.Get(group.c_str(), "Exec"), m.paths, '\'')));
    }
  }
}

TEST_F(MenuFiles, TheContainersTypeCoversEveryCaseOfTheExtension) {
  const std::string mime = sandbox_.folder() + "/mime";
  std::filesystem::create_directories(mime + "/packages");
  std::filesystem::copy_file(kFolder + "/norvane-secure-drive.xml", mime + "/packages/norvane-secure-drive.xml");
  ASSERT_EQ(std::optional<int>(0), test::RunProgram({"/usr/bin/update-mime-database", mime}));
  std::ifstream in(mime + "/globs2");
  const std::string globs{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(std::string::npos, globs.find(std::string(kSecureDriveMimeType) + ":*.nrv\n")) << globs;
  EXPECT_EQ(std::string::npos, globs.find(":cs")) << "matched in any case";
}

TEST_F(MenuFiles, TheHelperRefusesWhatIsNoLocalFile) {
  const std::string helper = NORVANE_MENU_ACTION;
  const std::string vault = Make("v.nrv");
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      {{helper}, 2},
      {{helper, "X", vault}, 2},
      {{helper, "UL", vault}, 2},
      {{helper, "U"}, 2},
      {{helper, "U", "relative.nrv"}, 2},
      {{helper, "U", "sftp://host/v.nrv"}, 2},
      {{helper, "--offer", "U", "sftp://host/v.nrv"}, 1},
      {{helper, "--offer", "U", "relative.nrv"}, 1},
      {{helper, "--offer", "u", Uri(vault)}, 0},
      {{helper, "--offer", "L", vault}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(std::optional<int>(c.exit), test::RunProgram(c.args));
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox_.record())) << "no client started";
}

}  // namespace
}  // namespace Norvane
