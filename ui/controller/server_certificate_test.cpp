// Server-requested certificates on simulated tokens in the in-process
// readers against the server simulator's certificate authority, with the
// questions, the registered Master's prompt and the viewer answered by the
// dialog script.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/piv_slots.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/sim_pki.h"
#include "testing/token-sim/rig.h"
#include "testing/support/self_signed_certificate.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/certificate_viewer.h"
#include "ui/signin_prompt/prompt_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

constexpr char kPin[] = "2468";  // every token's here, as the prompt's tests type it
constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
constexpr uint8_t kModel24Slots = 2;
constexpr uint8_t kRoleUser = 0x01;

void Personalise(TokenState& s) {
  test::SetReference(s, kRefUserPin, test::Secret(kPin));
  test::SetObject(s, kTagDescription, test::Text("Pat Holder"));
}

// A user token with PIV slots, personalised unless it is to be registered
// first.
TokenState Holder(uint32_t serial, uint8_t firmware = 114, bool personalised = true) {
  TokenState s = test::FactoryToken(kRoleUser, serial, firmware);
  s.profile.model = kModel24Slots;
  if (personalised) Personalise(s);
  return s;
}

// The fixed serial number 0x5A17 is what the viewer test later reads back as "5A17".
std::vector<uint8_t> SelfSigned(const char* name) { return test::SelfSignedCertificate(name, 0x5A17); }

// The gzip stream of `data`, made here with zlib itself.
test::Bytes Gzip(const std::vector<uint8_t>& data) {
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of its own wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so the single Z_FINISH call below can reach Z_STREAM_END; the buffer
  // is cut to total_out afterwards.
  test::Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A PIV certificate object holding `der` uncompressed: 70 cert, 71 00, FE.
test::Bytes PlainObject(const std::vector<uint8_t>& der) {
  // 82 announces a two-byte length, high byte first: 600 bytes give 02 58. Lengths up to 65535
  // fit.
  test::Bytes o{0x70, 0x82, uint8_t(der.size() >> 8), uint8_t(der.size())};
  o.insert(o.end(), der.begin(), der.end());
  o.insert(o.end(), {0x71, 0x01, 0x00, 0xFE, 0x00});
  return o;
}

// Holds the simulated tokens, the server and the controller under test. Dialog answers are queued
// before WriteServerCertificate is called, because that call waits in its boxes until the script
// answers them. Members are destroyed in reverse order, so gui_ goes first, then the server, then
// the tokens.
class ServerCertificate : public ::testing::Test {
 protected:
  // The code under test says "USB token" and "USB security token"; this wording turns them into
  // "Norvane" and "Norvane Token", which the expected texts below contain.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  SimulatedTokenOnReader& Plug(size_t reader, TokenState state) {
    // Held by pointer, so the reference returned here stays valid when a later Plug makes the
    // vector grow.
    auto& sim = sims_.emplace_back(std::make_unique<SimulatedTokenOnReader>(reader, std::move(state)));
    std::string error;
    EXPECT_TRUE(sim->Insert(&error)) << error;
    return *sim;
  }
  void Unplug(SimulatedTokenOnReader& sim) {
    std::string error;
    EXPECT_TRUE(sim.Remove(&error)) << error;
  }
  // The holder's token bound to the controller with its PIN, and the
  // controller connected to the simulator.
  void Bind(SimulatedTokenOnReader& sim) {
    // A fatal failure only leaves Bind itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(gui_.Token().SelectToken(test::IdOf(sim.token().Profile())), kTokenOk);
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", server_.port(), 5000), 0u);
  }
  void Order(const std::string& code) {
    std::lock_guard lock(server_.Pki().mutex);
    server_.Pki().orders[code] = {};
  }
  // True once the order is marked proven. at() throws for a code that was not ordered, so call
  // Order first.
  bool Issued(const std::string& code) {
    std::lock_guard lock(server_.Pki().mutex);
    return server_.Pki().orders.at(code).proven;
  }
  // Reads the slot's certificate object from the simulator's state rather than through the
  // controller's token session; an absent object gives empty bytes.
  static test::Bytes Slot(SimulatedTokenOnReader& sim, uint8_t slot) {
    return sim.token().WithState([&](TokenState& s) {
      auto it = s.values.find("do." + test::HexNumber(SlotCertificateTag(slot, true), 6));
      return it == s.values.end() ? test::Bytes{} : it->second;
    });
  }
  // No session level stays open: a session in progress refuses to rebind.
  static bool Closed(NrUsbToken& token) { return token.Connect(kTokenTypeAny) != kTokenInUse; }
  // The registered Master in `reader`: it registers the holder's token.
  SimulatedTokenOnReader& PlugMaster(size_t reader, uint32_t serial, SimulatedTokenOnReader* registers) {
    // With a null `registers` the Master is plugged in but registers no token, which makes it the
    // stranger of the loop test.
    SimulatedTokenOnReader& m = Plug(reader, test::MasterOfItsOwn(kRoleMaster, serial, kPin, "Master One"));
    if (registers) {
      NrUsbToken master, target;
      EXPECT_EQ(master.SelectToken(test::IdOf(m.token().Profile())), kTokenOk);
      EXPECT_EQ(master.VerifyPin(test::Secret(kPin)), kTokenOk);
      EXPECT_EQ(target.SelectToken(test::IdOf(registers->token().Profile())), kTokenOk);
      ProgramTokenRequest request;
      request.operation = kProgramRegister;
      EXPECT_EQ(master.ProgramToken(request, target), kTokenOk);
    }
    return m;
  }
  static void SignIn(DialogScript& script) {
    // Queued here, run when the prompt is up. The PIN field may start disabled, so messages are
    // pumped until it takes input; if that fails, the assertion leaves the step before OK is
    // pressed.
    script.Step([](wxDialog& d) {
      ASSERT_TRUE(DialogScript::PumpUntil([&] { return PromptTestAccess::Pin(d)->IsEnabled(); }));
      test::TypePin(d, kPin);
      DialogScript::Press(&d, PortalPinPrompt::kOkId);
    });
  }

  std::vector<std::unique_ptr<SimulatedTokenOnReader>> sims_;
  testing::ServerSim server_;
  NorvaneGui gui_;  // after the tokens: its session ends first
};

// -1 and 24 lie just outside the valid slots 0-23, and the first call runs before any token is
// plugged in. 31 is returned ahead of the questions, so no box appears.
TEST_F(ServerCertificate, ABadSlotOrNoTokenGives31Silently) {
  DialogScript script;
  EXPECT_EQ(gui_.WriteServerCertificate(0, 0, "GEN000000001"), 31) << "no token";
  SimulatedTokenOnReader& holder = Plug(0, Holder(0x5901));
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  EXPECT_EQ(gui_.WriteServerCertificate(0, -1, "GEN000000001"), 31);
  EXPECT_EQ(gui_.WriteServerCertificate(0, 24, "GEN000000001"), 31);
  EXPECT_TRUE(script.Boxes().empty());
}

// Two runs share one script, so the boxes add up: the first run stops at the CHUID question (box
// 0), the second answers that with Yes (box 1) and stops at the certificate question (box 2).
TEST_F(ServerCertificate, ACHUIDAndAFilledSlotAskTwiceAndNoWritesNothing) {
  TokenState state = Holder(0x5902);
  test::SetObject(state, kTagChuid, {0x3E, 0x02, 0xAB, 0xCD});
  // An object with a whole certificate is longer than the 32 bytes up to which a slot counts as
  // empty, so the second question is asked.
  const test::Bytes occupied = PlainObject(SelfSigned("Old"));
  test::SetObject(state, SlotCertificateTag(3, true), occupied);
  SimulatedTokenOnReader& holder = Plug(0, std::move(state));
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  Order("GEN000000002");
  DialogScript script;
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(gui_.WriteServerCertificate(0, 3, "GEN000000002"), kDeclined);
  script.AnswerBox(wxID_YES).AnswerBox(wxID_NO);
  EXPECT_EQ(gui_.WriteServerCertificate(0, 3, "GEN000000002"), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].caption, "CHUID Already Exists");
  EXPECT_EQ(script.Boxes()[0].text,
            "This Norvane has a Card Holder Unique Identifier (CHUID). Writing a certificate will clear the existing "
            "CHUID.\n\nWould you like to continue anyway?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[2].caption, "Certificate Already Exists");
  EXPECT_EQ(script.Boxes()[2].text,
            "There is already a certificate in the specified slot on the Norvane Token. If you continue the existing "
            "certificate will be overwritten. Would you like to continue anyway?");
  EXPECT_EQ(Slot(holder, 3), occupied);
  EXPECT_TRUE(server_.Received().size() <= 1u) << "no certificate request reached the server";
  EXPECT_TRUE(Closed(gui_.Token()));
}

// The session opens with both the PIN and the management key, so the request runs without a Master
// and without a box. Afterwards the slot is filled and no session level remains.
TEST_F(ServerCertificate, ATokenWithItsOwnKeyRunsTheRequest) {
  SimulatedTokenOnReader& holder = Plug(0, Holder(0x5903));
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  Order("GEN000000003");
  DialogScript script;
  EXPECT_EQ(gui_.WriteServerCertificate(0, 5, "GEN000000003"), 0);
  EXPECT_TRUE(script.Boxes().empty()) << "no Master asked for";
  EXPECT_TRUE(Issued("GEN000000003"));
  EXPECT_FALSE(Slot(holder, 5).empty());
  EXPECT_TRUE(Closed(gui_.Token()));
}

// Firmware 111 is the last below the limit of 112, so a result of 50 from the request is explained
// in a box and turned into kDeclined. From 112 on, the 50 would be returned as it is.
TEST_F(ServerCertificate, OldFirmwareExplainsAKeyItCannotTake) {
  SimulatedTokenOnReader& holder = Plug(0, Holder(0x5904, 111));
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  // An import of a 3072-bit key: 50 before anything is installed.
  server_.SetHandler(MSG_PKI_REQUEST, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    // 384 bytes are 3072 bits; the five further values have half that length, 192 bytes, as the
    // CRT parts of an RSA key do.
    const std::vector<uint8_t> big(384, 0xC5), part(192, 0x11);
    reply.fields.Bytes(32, std::vector<uint8_t>{0x30, 0x00}).Uint(33, 65537).Bytes(34, big).Bytes(35, big);
    for (uint32_t tag = 36; tag <= 40; ++tag) reply.fields.Bytes(tag, part);
  });
  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(gui_.WriteServerCertificate(1, 2, "IMP000000004"), kDeclined);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Public Key Type Not Supported");
  EXPECT_EQ(script.Boxes()[0].text,
            "This version of the Norvane Token only supports RSA-1024 public keys. The requested certificate size "
            "cannot be written.");
  EXPECT_TRUE(Closed(gui_.Token()));
}

// The management key disabled on the holder's token: only its registered
// Master writes the slot.
class ServerCertificateWithMaster : public ServerCertificate {
 protected:
  // Registered to a Master in reader 1 when `registered` is given.
  SimulatedTokenOnReader& KeyHeldByMaster(uint32_t serial, uint32_t registered = 0) {
    // Registration is done before the token is personalised and before its key is emptied; both
    // changes are then written straight into the state. From then on a session that needs the
    // management key is refused though the PIN is right.
    SimulatedTokenOnReader& holder = Plug(0, Holder(serial, 114, false));
    if (registered != 0) PlugMaster(1, registered, &holder);
    holder.token().WithState([](TokenState& s) {
      Personalise(s);
      s.secrets["key.9b.value"] = SecretBuffer();
    });
    return holder;
  }
};

// The refused key leads to one box, then to the prompt for the Master in reader 1. Its
// registration is confirmed at the first check, so the request runs with the Master's token and no
// further box appears.
TEST_F(ServerCertificateWithMaster, TheRegisteredMasterSignsInAndTheRequestRuns) {
  SimulatedTokenOnReader& holder = KeyHeldByMaster(0x5905, 0x5906);
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  Order("GEN000000005");
  DialogScript script;
  script.AnswerBox();
  SignIn(script);
  EXPECT_EQ(gui_.WriteServerCertificate(0, 7, "GEN000000005"), 0);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Registered Master Required");
  EXPECT_EQ(script.Boxes()[0].text,
            "Writing a certificate to the connected Norvane will require its registered Master. Please connect the "
            "registered Master in order to continue.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_TRUE(Issued("GEN000000005"));
  EXPECT_FALSE(Slot(holder, 7).empty());
  EXPECT_TRUE(Closed(gui_.Token()));
}

// Without a second argument the holder is registered to no Master, so the one in reader 1 signs in
// but fails the registration check. The first half leaves at the second prompt, the second half at
// the repeated box for the missing token.
TEST_F(ServerCertificateWithMaster, AWrongMasterIsAskedAgainAndAMissingTokenLoops) {
  SimulatedTokenOnReader& holder = KeyHeldByMaster(0x5907);
  SimulatedTokenOnReader& stranger = PlugMaster(1, 0x5908, nullptr);
  ASSERT_NO_FATAL_FAILURE(Bind(holder));
  {
    DialogScript script;
    script.AnswerBox();   // the registered Master is needed
    SignIn(script);       // a Master that did not register the token
    script.AnswerBox();   // the second box: OK asks for the PIN again
    script.Step([](wxDialog& d) { DialogScript::Press(&d, PortalPinPrompt::kCancelId); });
    EXPECT_EQ(gui_.WriteServerCertificate(0, 1, "GEN000000007"), kDeclined);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[1].caption, "Registered Master Required");
    EXPECT_EQ(script.Boxes()[1].text,
              "The registered Master or GrandMaster for this Norvane Token cannot be found. Please connect the "
              "registered Master in order to continue.");
    EXPECT_TRUE(Slot(holder, 1).empty());
  }

  // The holder's token taken out while the Master signs in: the box
  // repeats until it is cancelled.
  Unplug(stranger);
  DialogScript missing;
  missing.AnswerBox();
  // The holder goes while the prompt is open, after WriteServerCertificate has passed its own
  // check that the token is connected, so the loss shows up in the loop after sign-in.
  missing.Step([&](wxDialog& d) {
    Unplug(holder);
    ASSERT_TRUE(DialogScript::PumpUntil([&] { return PromptTestAccess::Pin(d)->IsEnabled(); }));
    test::TypePin(d, kPin);
    DialogScript::Press(&d, PortalPinPrompt::kOkId);
  });
  // OK looks for the token again and finds none, so the same box returns; Cancel ends it. With the
  // opening box that makes three.
  missing.AnswerBox(wxID_OK).AnswerBox(wxID_CANCEL);
  // Plugged in before the call, so that the prompt finds a Master to sign in.
  PlugMaster(2, 0x5909, nullptr);
  EXPECT_EQ(gui_.WriteServerCertificate(0, 1, "GEN000000007"), kDeclined);
  ASSERT_EQ(missing.Boxes().size(), 3u);
  EXPECT_EQ(missing.Boxes()[1].caption, "Norvane Token Not Found");
  EXPECT_EQ(missing.Boxes()[1].text,
            "The Norvane to be modified can no longer be found. Please connect the original Norvane along with its "
            "Master in order to continue.");
  EXPECT_EQ(missing.Boxes()[2].caption, "Norvane Token Not Found");
}

TEST_F(ServerCertificate, TheViewerShowsACompressedCertificateAndNothingElse) {
  const std::vector<uint8_t> der = SelfSigned("Viewer Test");
  // gzip of the certificate in a PIV object flagged compressed.
  test::Bytes gz = Gzip(der);
  test::Bytes object{0x70, 0x82, uint8_t(gz.size() >> 8), uint8_t(gz.size())};
  object.insert(object.end(), gz.begin(), gz.end());
  // The flag byte is 01 here, against 00 in PlainObject, so the content has to be unpacked before
  // it can be shown.
  object.insert(object.end(), {0x71, 0x01, 0x01, 0xFE, 0x00});

  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& viewer = dynamic_cast<CertificateViewer&>(d);
    EXPECT_EQ(d.GetTitle(), "Certificate");
    EXPECT_EQ(viewer.Fields().subject, "CN=Viewer Test");
    EXPECT_EQ(viewer.Fields().issuer, "CN=Viewer Test");
    EXPECT_EQ(viewer.Fields().serial, "5A17");
    EXPECT_EQ(viewer.Fields().keyType, "RSA 1024 bits");
    // 32 bytes as two hex digits each, with 31 separators between them, make 95 characters.
    EXPECT_EQ(viewer.Fields().fingerprint.size(), 32u * 3 - 1);
    d.EndModal(wxID_CANCEL);
  });
  gui_.ViewCertificate(object);
  EXPECT_TRUE(script.Done());
  // Empty input returns at once. The other two yield no certificate: in the first, 70 holds a
  // sequence too short to be one, and the second is neither an object nor DER of a certificate. No
  // step is queued for a viewer.
  gui_.ViewCertificate({});
  gui_.ViewCertificate({0x70, 0x03, 0x30, 0x01, 0x00});
  gui_.ViewCertificate({0x01, 0x02, 0x03});
}

}  // namespace
}  // namespace Norvane
