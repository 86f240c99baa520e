// The policy link as text: the link's form, the mail draft handed to the
// recorded opener, and the clipboard of the test display.
#include "ui/links/policy_link.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include <cerrno>

#include "platform/program_start.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_world.h"

namespace Norvane {
namespace {

VaultUrl Link(int32_t type, int32_t port, std::string vault, std::string path, std::string value) {
  VaultUrl link;
  link.type = type;
  link.host = "vault.example";
  link.port = port;
  link.vault = std::move(vault);
  link.path = std::move(path);
  link.value = std::move(value);
  return link;
}

std::string ClipboardText() {
  wxClipboardLocker locker;
  if (!locker) return "(not opened)";
  wxTextDataObject data;
  if (!wxTheClipboard->GetData(data)) return "(no text)";
  return data.GetText().utf8_string();
}

TEST(PolicyLink, TextByKindAndPort) {
  const struct {
    VaultUrl link;
    const char* text;  // as the clipboard gets it
  } cases[] = {
      {Link(VAULT_URL_MANAGEMENT, 443, "", "", "03-00-00-00-00-07"), "nrv://vault.example/03-00-00-00-00-07/"},
      {Link(VAULT_URL_MANAGEMENT, 8443, "", "", "03-00-00-00-00-07"), "nrv://vault.example:8443/03-00-00-00-00-07/"},
      // Vault and path joined as they are; "\" made "/"; "&", "?" and "#"
      // escaped; the blank escaped by the URI step.
      {Link(VAULT_URL_PATH, 443, "18100006401", "/Plans\\Q&A?#1 x", ""),
       "nrv://vault.example/18100006401/Plans/Q%26A%3f%231%20x"},
      {Link(VAULT_URL_ROOT, 444, "ignored", "/81-00-00-64-01", "ignored"), "nrv://vault.example:444/81-00-00-64-01"},
      // An escape already there is kept.
      {Link(VAULT_URL_PATH, 443, "18100006401", "/a%41b", ""), "nrv://vault.example/18100006401/a%41b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PolicyLinkText(c.link, true), c.text);
  }
  // Without the clipboard's "#" step the rest is the URI's fragment.
  EXPECT_EQ(PolicyLinkText(Link(VAULT_URL_PATH, 443, "18100006401", "/Q#1 x", ""), false),
            "nrv://vault.example/18100006401/Q#1%20x");
}

TEST(PolicyLink, MailDraftGoesToTheOpener) {
  testing::RecordedWebAddresses opened;
  const VaultUrl policy = Link(VAULT_URL_MANAGEMENT, 8443, "", "", "03-00-00-00-00-07");
  EXPECT_EQ(EmailPolicyLink("Policy & more?", "Open this #1:", policy, "Thanks"), 0);
  // An empty body: no blank lines before the link.
  EXPECT_EQ(EmailPolicyLink("S", "", policy, "T"), 0);
  // An escape of the link is written "%25" in the mail. (wxURI writes the
  // escapes it makes in lower case.)
  EXPECT_EQ(EmailPolicyLink("S", "", Link(VAULT_URL_PATH, 443, "18100006401", "/a b&c", ""), "T"), 0);
  EXPECT_EQ(opened.opened(),
            (std::vector<std::string>{
                "mailto:?subject=Policy%20%26%20more%3f&body=Open%20this%20%231:%0d%0a%0d%0a"
                "nrv://vault.example:8443/03-00-00-00-00-07/%0d%0a%0d%0aThanks",
                "mailto:?subject=S&body=nrv://vault.example:8443/03-00-00-00-00-07/%0d%0a%0d%0aT",
                "mailto:?subject=S&body=nrv://vault.example/18100006401/a%2520b%2526c%0d%0a%0d%0aT",
            }));

  EXPECT_EQ(EmailPolicyLink("S", "", Link(VAULT_URL_NONE, 443, "", "", "x"), "T"), 3);
  EXPECT_EQ(opened.opened().size(), 3u);
}

TEST(PolicyLink, OpenerThatCannotStartGives50) {
  SetProgramStarterForTesting([](const std::vector<std::string>&) { return ENOENT; });
  EXPECT_EQ(EmailPolicyLink("S", "B", Link(VAULT_URL_MANAGEMENT, 443, "", "", "03-00-00-00-00-07"), "T"), 50);
  SetProgramStarterForTesting({});
}

TEST(PolicyLink, CopiedTextReadsBackFromTheClipboard) {
  EXPECT_EQ(CopyPolicyLink(Link(VAULT_URL_MANAGEMENT, 8443, "", "", "03-00-00-00-00-07")), 0);
  EXPECT_EQ(ClipboardText(), "nrv://vault.example:8443/03-00-00-00-00-07/");
  EXPECT_EQ(CopyPolicyLink(Link(VAULT_URL_NONE, 443, "", "", "x")), 3);
  EXPECT_EQ(ClipboardText(), "nrv://vault.example:8443/03-00-00-00-00-07/");
}

TEST(PolicyLink, ClipboardThatCannotBeOpenedGives31) {
  struct ClosedClipboard : wxClipboard {
    bool Open() override { return false; }
  } closed;
  SetClipboardForTesting(&closed);
  EXPECT_EQ(CopyPolicyLink(Link(VAULT_URL_MANAGEMENT, 443, "", "", "03-00-00-00-00-08")),
            static_cast<int32_t>(ERROR_GEN_FAILURE));
  SetClipboardForTesting(nullptr);
}

}  // namespace
}  // namespace Norvane
