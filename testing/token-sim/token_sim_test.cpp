/*
 * Drives simulated tokens with raw command APDUs and compares their replies. Some tests replay
 * data files: LoadCases parses a script into cases, RunExchanges plays each case on a new token,
 * and Matches compares a reply with its pattern. Others build commands in code, often after
 * SelectReply has selected the applet, and change the token through its profile, injected faults
 * or direct writes to its state. The last ones cover dump files and the parser for the rig's
 * reader list.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"
#include "testing/token-sim/key_references.h"
#include "testing/token-sim/rig.h"
#include "testing/token-sim/simulated_token.h"
#include "testing/token-sim/test_commands.h"

namespace Norvane::TokenSim {
namespace {

using test::FromHex;
using test::ToUpperHex;

// Hex with [N] for N bytes of any value.
bool Matches(const Bytes& reply, const std::string& pattern) {
  // `at` is the offset matched so far. For the pattern "7C0A [8] 9000" it goes from 0 to 2, 10 and
  // 12, so a 12-byte reply with those first and last bytes matches.
  std::istringstream in(pattern);
  std::string token;
  size_t at = 0;
  while (in >> token) {
    if (token.front() == '[') {
      at += std::stoul(token.substr(1));
      if (at > reply.size()) return false;
      continue;
    }
    Bytes want = FromHex(token);
    // The length is checked first, because std::equal would read past the end of a reply that is
    // too short.
    if (at + want.size() > reply.size() || !std::equal(want.begin(), want.end(), reply.begin() + at))
      return false;
    at += want.size();
  }
  // Bytes left over are a mismatch, and an empty pattern matches only an empty reply.
  return at == reply.size();
}

struct Step {
  bool reset = false;
  Bytes apdu;
  std::string want;
  int line = 0;
};
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Scripts: "case <name>", "> <command APDU>", "< <reply pattern>", "! reset".
std::vector<Case> LoadCases(const std::string& file) {
  std::vector<Case> cases;
  for (const test::DataLine& line : test::ReadDataFile(file)) {
    const std::vector<std::string>& f = line.fields;
    std::string rest;
    for (size_t i = 1; i < f.size(); ++i) rest += (i > 1 ? " " : "") + f[i];
    if (f[0] == "case") {
      cases.push_back({rest, {}});
    } else if (f[0] == ">" && !cases.empty()) {
      cases.back().steps.push_back({false, FromHex(rest), {}, line.number});
    } else if (f[0] == "<" && !cases.empty() && !cases.back().steps.empty()) {
      // A reply belongs to the latest step, so it must follow its command; a second reply line
      // replaces the first.
      cases.back().steps.back().want = rest;
    } else if (rest == "reset" && f[0] == "!" && !cases.empty()) {
      cases.back().steps.push_back({true, {}, {}, line.number});
    } else {
      // Fails the test but reads on, so one run reports further bad lines too.
      ADD_FAILURE() << file << ":" << line.number << ": not a script line";
    }
  }
  return cases;
}

void RunExchanges(const char* file) {
  auto cases = LoadCases(file);
  // A file that yields no cases would otherwise pass without a single exchange.
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps of a case build on each other; a new token keeps the cases apart.
    SimulatedToken token;
    ASSERT_EQ(token.DeviceSignatureResult(), ERROR_SUCCESS) << "run under the rig (NORVANE_SETTINGS)";
    AddTestCommands(token);
    for (const Step& s : c.steps) {
      if (s.reset) {
        token.Reset();
        continue;
      }
      CardAnswer a = token.Transmit(s.apdu);
      EXPECT_FALSE(a.removed);
      EXPECT_TRUE(Matches(a.reply, s.want))
          << "line " << s.line << ": got " << ToUpperHex(a.reply) << ", want " << s.want;
    }
  }
}

TEST(TokenSimTransport, ExchangesOfTheDataFile) { RunExchanges("transport.txt"); }
TEST(TokenSimObjects, ExchangesOfTheDataFile) { RunExchanges("objects.txt"); }
TEST(TokenSimPivKeys, ExchangesOfTheDataFile) { RunExchanges("piv_keys.txt"); }
TEST(TokenSimKeys, ExchangesOfTheDataFile) { RunExchanges("keys.txt"); }

// GENERAL AUTHENTICATE with the card management key: the challenge
// enciphered here with 3DES-ECB under `key`. True when the card took it.
bool AuthenticatesWith(SimulatedToken& token, const Bytes& key) {
  // Selects the applet, then asks for a challenge with an empty tag 81. GET RESPONSE fetches 12
  // bytes (0C): 4 of TLV headers and the 8-byte challenge, which makes 14 with the status word.
  token.Transmit(FromHex("00A4040007A0000001510000"));
  token.Transmit(FromHex("0087039B047C028100"));
  const Bytes challenge = token.Transmit(FromHex("00C000000C")).reply;
  if (challenge.size() != 14) return false;
  Bytes answer(8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  // `key` must hold 24 bytes, since 3DES reads that many whatever the vector's size. The challenge
  // is one full block, so EncryptUpdate delivers the whole answer and no final call is needed.
  const bool made = EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, answer.data(), &length, challenge.data() + 4, 8) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!made) return false;
  Bytes command = FromHex("0087039B0C7C0A8208");
  command.insert(command.end(), answer.begin(), answer.end());
  return token.Transmit(command).reply == FromHex("9000");
}

// Takes one token through three keys: the factory key from the settings, a stored key that
// replaces it, and an empty key. The empty key must refuse both earlier ones instead of falling
// back to the default.
TEST(TokenSimManagementKey, AnEmptyKeyDisablesEveryAuthentication) {
  SecretBuffer factory;
  ASSERT_EQ(settings::ReadBytes(kManagementKeySetting, 24, factory), 0u);
  const Bytes factoryKey(factory.data(), factory.data() + factory.size());
  Bytes own(24);
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<uint8_t>(0x40 + i);

  SimulatedToken token;
  EXPECT_TRUE(AuthenticatesWith(token, factoryKey));
  token.WithState([&](TokenState& s) { s.secrets["key.9b.value"] = SecretBuffer(own.data(), own.size()); });
  EXPECT_FALSE(AuthenticatesWith(token, factoryKey));
  ASSERT_TRUE(AuthenticatesWith(token, own));
  // CHANGE REFERENCE DATA of 9B without data, under the key just proven.
  EXPECT_EQ(token.Transmit(FromHex("0024039B")).reply, FromHex("9000"));
  EXPECT_FALSE(AuthenticatesWith(token, own)) << "the old key";
  EXPECT_FALSE(AuthenticatesWith(token, factoryKey)) << "the factory default";
}

// Selects the applet, fetches the 35 bytes (0x23) of the reply with GET RESPONSE and cuts off the
// status word without checking it. Callers compare the size instead: a bare status word gives an
// empty result.
Bytes SelectReply(SimulatedToken& token) {
  token.Transmit(FromHex("00A4040007A0000001510000"));
  Bytes r = token.Transmit(FromHex("00C0000023")).reply;
  if (r.size() < 2) return {};
  r.resize(r.size() - 2);
  return r;
}

// Checks the reply by offset: model at 3, firmware at 4, the first 7 signature bytes from 7, role
// and serial from 14, the other 16 signature bytes from 19 to the end. A profile that spoils one
// signature part must leave the other right.
TEST(TokenSimSelect, ReplyCarriesIdentityAndDeviceSignature) {
  SecretBuffer sig;
  ASSERT_EQ(settings::ReadBytes(kDeviceSignatureSetting, kDeviceSignatureSize, sig), ERROR_SUCCESS);
  struct {
    TokenProfile profile;
    bool firstRight, secondRight;
  } cases[] = {
      {{.role = 0x01, .serial = 1, .model = 1, .firmware = 144}, true, true},
      {{.role = 0x82, .serial = 0x0102A0FF, .model = 0x2E, .firmware = 0x97}, true, true},
      {{.role = 0x81, .serial = 42, .firmware = 0x5F, .signature = Signature::WrongFirstPart}, false, true},
      {{.role = 0x80, .serial = 7, .firmware = 112, .signature = Signature::WrongSecondPart}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile.role));
    SimulatedToken token(c.profile);
    Bytes r = SelectReply(token);
    ASSERT_EQ(r.size(), 35u);
    EXPECT_EQ(r[3], c.profile.model);
    EXPECT_EQ(r[4], c.profile.firmware);
    const uint32_t s = c.profile.serial;
    EXPECT_EQ(Bytes(r.begin() + 14, r.begin() + 19),
              (Bytes{c.profile.role, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)}));
    EXPECT_EQ(std::equal(r.begin() + 7, r.begin() + 14, sig.data()), c.firstRight);
    EXPECT_EQ(std::equal(r.begin() + 19, r.end(), sig.data() + 7), c.secondRight);
    EXPECT_TRUE(token.AppletSelected());
  }
}

// Sends one echo command twice, to show both the fault and that it is spent after firing once. The
// undisturbed reply is 6101: one byte waits for GET RESPONSE. 6D00 shows that a reset or removal
// also dropped the applet selection that F0 needs.
TEST(TokenSimFaults, FireOnTheMatchingApdu) {
  const Bytes kEcho = FromHex("00F0000001AA");
  struct {
    const char* name;
    Fault fault;
    const char* first;  // replies to two echo commands; "removed" for a removal
    const char* second;
  } cases[] = {
      {"status word", {.kind = FaultKind::StatusWord, .ins = 0xF0, .statusWord = 0x6A84}, "6A84", "6101"},
      {"after one skip", {.kind = FaultKind::StatusWord, .skip = 1, .statusWord = 0x63C1}, "6101", "63C1"},
      {"other instruction", {.kind = FaultKind::StatusWord, .ins = 0xCB}, "6101", "6101"},
      {"cut reply", {.kind = FaultKind::CutReply, .keepBytes = 1}, "61", "6101"},
      {"reset", {.kind = FaultKind::Reset}, "6D00", "6D00"},
      {"removal", {.kind = FaultKind::Remove}, "removed", "6D00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedToken token;
    AddTestCommands(token);
    ASSERT_EQ(SelectReply(token).size(), 35u);
    // Injected after the SELECT, because a fault that names no instruction could otherwise be used
    // up by the selecting commands.
    token.InjectFault(c.fault);
    for (const char* want : {c.first, c.second}) {
      CardAnswer a = token.Transmit(kEcho);
      if (std::string(want) == "removed") {
        EXPECT_TRUE(a.removed);
        EXPECT_TRUE(a.reply.empty());
      } else {
        EXPECT_FALSE(a.removed);
        EXPECT_EQ(ToUpperHex(a.reply), want);
      }
    }
  }
}

// Command faults pick the whole command by INS, P1/P2, the object it names
// or the status word it would answer.
TEST(TokenSimFaults, CommandFaultsPickTheCommand) {
  const Bytes kReadFirstList = FromHex("00CB3FFF055C035FC507");
  const Bytes kReadSecondList = FromHex("00CB3FFF055C035FC508");
  // Without a fault both reads answer 6A82. In the `whenStatus` case both therefore match, but
  // skip = 1 lets the first pass and the second becomes 6A84.
  struct {
    const char* name;
    CommandFault fault;
    const char* first;  // the replies to reading the first, then the second list
    const char* second;
  } cases[] = {
      {"by object", {.ins = 0xCB, .objectTag = 0x5FC508, .statusWord = 0x6F00}, "6A82", "6F00"},
      {"by P1 P2", {.ins = 0xCB, .p1 = 0x3F, .p2 = 0xFF, .statusWord = 0x6F00}, "6F00", "6A82"},
      {"other P2", {.ins = 0xCB, .p2 = 0x00, .statusWord = 0x6F00}, "6A82", "6A82"},
      {"by the status word it would answer", {.ins = 0xCB, .whenStatus = 0x6A82, .skip = 1, .statusWord = 0x6A84},
       "6A82", "6A84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedToken token;
    ASSERT_EQ(SelectReply(token).size(), 35u);
    token.InjectCommandFault(c.fault);
    EXPECT_EQ(ToUpperHex(token.Transmit(kReadFirstList).reply), c.first);
    EXPECT_EQ(ToUpperHex(token.Transmit(kReadSecondList).reply), c.second);
    // A fault that has fired is no longer pending. The one for P2 00 does not match the P2 FF sent
    // here, so it stays.
    EXPECT_EQ(token.PendingCommandFaults(), std::string(c.name) == "other P2" ? 1u : 0u);
  }
}

class TokenSimFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("norvane-token-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Round trip through a file. The applet is selected on both tokens beforehand, so finding it
// unselected after Load proves that the session was dropped and not merely absent from the start.
TEST_F(TokenSimFiles, DumpAndLoadKeepTheTokenAndDropTheSession) {
  TokenState s;
  s.profile = {.role = 0x81, .serial = 0xDEADBEEF, .model = 3, .firmware = 119,
               .atr = AtrKind::Quillor, .signature = Signature::WrongSecondPart};
  s.values["do.5fc501"] = {0x81, 0xDE, 0xAD, 0xBE, 0xEF};
  // Must come back as an existing entry, although its line has nothing after the equals sign.
  s.values["empty"] = {};
  const uint8_t pin[] = {'1', '2', '3', '4'};
  s.secrets["pin.80.value"] = SecretBuffer(pin, sizeof pin);
  SimulatedToken original(std::move(s));
  ASSERT_EQ(SelectReply(original).size(), 35u);
  ASSERT_EQ(original.Dump(Path("token.txt")), ERROR_SUCCESS);
  EXPECT_EQ(std::filesystem::status(Path("token.txt")).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);

  SimulatedToken loaded;
  ASSERT_EQ(SelectReply(loaded).size(), 35u);
  ASSERT_EQ(loaded.Load(Path("token.txt")), ERROR_SUCCESS);
  EXPECT_FALSE(loaded.AppletSelected());
  loaded.WithState([&](TokenState& t) {
    EXPECT_EQ(t.profile.role, 0x81);
    EXPECT_EQ(t.profile.serial, 0xDEADBEEFu);
    EXPECT_EQ(t.profile.model, 3);
    EXPECT_EQ(t.profile.firmware, 119);
    EXPECT_EQ(t.profile.atr, AtrKind::Quillor);
    EXPECT_EQ(t.profile.signature, Signature::WrongSecondPart);
    // Counted before the lookups below, because operator[] would add an entry for a missing name.
    EXPECT_EQ(t.values.size(), 2u);
    EXPECT_EQ(t.values["do.5fc501"], (Bytes{0x81, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(t.values["empty"].empty());
    ASSERT_EQ(t.secrets.count("pin.80.value"), 1u);
    EXPECT_TRUE(t.secrets["pin.80.value"].Equals(pin));
  });
  EXPECT_EQ(loaded.Atr(), AtrOf(AtrKind::Quillor));
}

// Covers one rule per line: "1" has an odd number of digits, "0102" is two bytes where the serial
// takes four, "Big" has a capital. Serial 5 differs from the default 1, so the last check would
// notice a replaced token.
TEST_F(TokenSimFiles, LoadRefusesMalformedFilesAndKeepsTheToken) {
  const char* bad[] = {
      "profile.role = 1",        "profile.serial = 0102",  "profile.atr = other",
      "profile.signature = ok",  "value.Big = 00",         "secret.pin = 0g",
      "value. = 00",             "no equals sign",         "profile.colour = 01",
  };
  SimulatedToken token(TokenProfile{.serial = 5});
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::ofstream(Path("bad.txt")) << "# header\n" << line << "\n";
    std::string error;
    EXPECT_EQ(token.Load(Path("bad.txt"), &error), ERROR_INVALID_DATA);
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
  EXPECT_EQ(token.Load(Path("missing.txt")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(token.Profile().serial, 5u);
}

// A name ends at the last equals sign, as "Rig=1 00 01=35964" shows, and a trailing semicolon is
// allowed. An empty list is valid and clears `r`. Ports 0 and 70000 are out of range, and the bad
// entry "b" refuses the list despite the good "a=1".
TEST(TokenSimRig, ParsesReaderList) {
  std::vector<RigReader> r;
  ASSERT_EQ(ParseRigReaders("Norvane Rig 0 00 00=35963;Rig=1 00 01=35964;", r), ERROR_SUCCESS);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "Norvane Rig 0 00 00");
  EXPECT_EQ(r[0].port, 35963);
  EXPECT_EQ(r[1].name, "Rig=1 00 01");
  EXPECT_EQ(r[1].port, 35964);
  ASSERT_EQ(ParseRigReaders("", r), ERROR_SUCCESS);
  EXPECT_TRUE(r.empty());
  for (const char* bad : {"reader", "=5", "a=0", "a=70000", "a=5x", "a=", "a=1;b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseRigReaders(bad, r), ERROR_INVALID_DATA);
  }
}

}  // namespace
}  // namespace Norvane::TokenSim
