/*
 * Reads the token's state and branches on it: a personalised token has its PIN and answers
 * verified, or only its PIN changed if it has no questions, while a new one passes the
 * registration choice and then a factory PIN check or a prompt. Both paths meet in the wizard,
 * whose fields are gathered into one request and written in one call. Choosing to register leaves
 * that path: the browser is opened and the flow ends, or the Master menu runs and the controller
 * starts personalisation afresh. Credentials are settled before the wizard opens and the session
 * is kept until the write.
 */
#include "ui/admin_flows/personalize_flow.h"

#include <wx/string.h>

#include <array>
#include <cstdio>

#include "core/net/vault_state.h"
#include "core/token/codec/text.h"
#include "core/token/card/key_references.h"
#include "core/token/session/nr_usb_token.h"
#include "core/token/session/personalize_request.h"
#include "platform/settings.h"
#include "platform/url_protocol.h"
#include "platform/utf8.h"
#include "platform/web_link.h"
#include "platform/win32_errors.h"
#include "ui/admin_flows/master_flow.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"
#include "ui/portal/portal_client.h"
#include "ui/signin_prompt/prompt_rules.h"
#include "ui/signin_prompt/usb_portal_prompt.h"
#include "ui/texts/texts.h"
#include "ui/token_dialogs/change_pin.h"
#include "ui/token_dialogs/personalize_steps.h"
#include "ui/token_dialogs/registration_prompt.h"

namespace Norvane {
namespace {

constexpr int32_t kNoToken = -2;
constexpr int32_t kCancelled = static_cast<int32_t>(kUserCancelledFlow);
// Identity, description and status, questions, registration, groups with
// the holder's contact texts.
constexpr int kPersonalizeRead =
    kInfoIdentity | kInfoDescription | kInfoQuestions | kInfoRegistration | kInfoGroups;
constexpr uint8_t kPinAndAnswers = kSessionPin | kSessionAnswer;

constexpr char kRegistrationPath[] = "/register-token.php";
constexpr char kMakerDownloadPath[] = "/downloads";
constexpr char kSupportDownloadPath[] = "/support/downloads.php";
constexpr char kMakerWording[] = "Norvane";

wxString Wide(const std::string& utf8) { return wxString::FromUTF8(utf8); }
wxString Worded(const std::string& text) { return Wide(ApplyTokenWording(text)); }

// Only an explicit Yes counts; closing the box is taken as a no.
bool Ask(wxWindow* parent, const wxString& text, const wxString& caption, BoxIcon icon) {
  return ShowMessageBox(parent, text, caption, BoxButtons::YesNo, icon) == BoxAnswer::Yes;
}

// The prompt's link: no server, hardware token only.
VaultUrl HardwareOnlyLink() {
  VaultUrl link;
  link.hardwareSession = true;
  return link;
}

std::string PublicSetting(std::string_view name) {
  std::string value;
  (void)settings::ReadPublicText(name, value);
  return value;
}

// Opens the address, asking again while the browser does not start. 16
// either way: the holder personalises after registering.
int32_t OpenPage(wxWindow* parent, const std::string& address) {
  while (OpenWebAddress(address) != ERROR_SUCCESS) {
    const BoxAnswer again = ShowMessageBox(
        parent,
        "There was an issue while attempting to open your default web browser. Please make sure you are connected "
        "to the Internet and try again.",
        "Error Opening Website", BoxButtons::OkCancel, BoxIcon::Warning);
    if (again != BoxAnswer::Ok) break;
  }
  return kCancelled;
}

// The registration address is replaced by the download page when the protocol is not installed, so
// the holder has to start registration again once the software is there.
int32_t RegisterOnline(wxWindow* parent, const TokenInfo& info, const wxString& typeName) {
  std::string address = RegistrationPageAddress(info.masterId);
  if (!NrvProtocolInstalled()) {
    const wxString text = Worded(
        "The latest USB token software must be installed on this computer before you can register this " +
        typeName.utf8_string() + " online. Would you like to download and install the software now?");
    if (!Ask(parent, text, Worded("USB token Software Not Installed"), BoxIcon::Warning)) return kCancelled;
    address = DownloadPageAddress();
  }
  return OpenPage(parent, address);
}

// "I have a Master": the Master registers the token, then the flow starts
// over on it once it is registered.
int32_t RegisterToMaster(NorvaneGui& gui, const TokenInfo& info, const wxString& typeName) {
  NrUsbToken& token = gui.Token();
  // A Master is registered by a GrandMaster, so that type is insisted on here; the Master flow's
  // own check would accept either. Other tokens go straight to that flow.
  if (info.type == kTokenTypeMaster &&
      gui.EnsureTokenAndPin(kSessionPin, kTokenTypeGrandMaster, true) != 0)
    return kCancelled;
  gui.RunMasterMenu(kActionRegister);
  // Registering works on the operator's token through the same controller session, so the token to
  // personalise has to be selected again by its id.
  if (token.SelectToken(info.tokenId) != kTokenOk) return kCancelled;
  // The caller's info dates from before the registration, so the state is read anew. A token still
  // unregistered, or personalised in the meantime, ends the flow as cancelled.
  TokenInfo now;
  token.GetTokenInfo(now, kPersonalizeRead);
  if (!now.connected || !now.registered || now.personalized) return kCancelled;
  (void)ShowMessageBox(gui.ParentWindow(),
                       "The " + typeName + " is now registered and ready to be personalized. Please personalize the " +
                           typeName + " now.",
                       typeName + " Ready to Personalize", BoxButtons::Ok, BoxIcon::Information);
  // The new run finds the token registered and therefore skips the registration question.
  return gui.Personalize();
}

// Whether the token still takes the factory PIN. Tried only while the PIN
// has all its tries, so that the check never spends the last ones.
bool FactoryPinOpens(NrUsbToken& token) {
  int tries = 0;
  // A counter that cannot be read gives the same answer as one with a try already used: false,
  // without touching the PIN, and the caller shows the sign-in prompt instead.
  if (token.ReadPinTriesLeft(tries) != kTokenOk || tries < kPinTryLimit) return false;
  return token.VerifyFactoryPin() == kTokenOk;
}

// The three steps, alive from the first shown to the end of the flow.
struct Wizard {
  // Each step is the parent window of the next. Members are built in the order of their
  // declaration, not of this list, so pin must stay declared before questions and questions before
  // description; destruction then runs from child to parent.
  explicit Wizard(wxWindow* parent) : pin(parent), questions(&pin), description(&questions) {}
  wxPersonalizePin pin;
  wxPersonalizePq questions;
  wxPersonalizeDesc description;

  void Fill(const TokenInfo& info) {
    description.fullName_->SetValue(Wide(info.description));
    description.email_->SetValue(Wide(info.contactEmail));
    description.phone_->SetValue(Wide(info.contactPhone));
    // An empty question is shown as the placeholder, which StoredQuestion turns back into an empty
    // one, so a slot left alone is written as none.
    for (int n = 0; n < PersonalizePq::kQuestions; ++n)
      questions.questions_[n]->SetValue(info.questions[n].empty() ? wxString(kNoQuestion) : Wide(info.questions[n]));
    // The handler is called by hand with a blank event, so that it runs once after all the
    // questions are filled in.
    wxCommandEvent none;
    questions.OnAnswerText(none);
    questions.questions_[0]->SelectAll();
  }

  // True after "Finish"; false when a step was left another way.
  bool Run() {
    // Going back shows the same dialog objects again, so what was typed in a step is still there.
    const std::array<wxDialog*, 3> steps{&pin, &questions, &description};
    size_t at = 0;
    for (;;) {
      const int end = steps[at]->ShowModal();
      if (end == kEndForward) {
        // With three steps, going forward from index 2 gives 2 + 1 == 3 and finishes; from 0 or 1
        // it moves to the next.
        if (at + 1 == steps.size()) return true;
        ++at;
      } else if (end == kEndBackward && at > 0) {
        --at;
      } else {
        // Cancelling or closing a step ends here, and so does a backward code from the first step,
        // which has nothing before it.
        return false;
      }
    }
  }

  // Reads the controls directly, so it must run while the wizard's dialogs still exist.
  void Read(PersonalizeRequest& request) const {
    request.pin = ReadSecretEntry(*pin.enterPin_);
    // These arrays line the request's separately named fields up with the dialog's indexed
    // controls, so question n and answer n stay a pair.
    std::array<std::string*, 3> texts{&request.question1, &request.question2, &request.question3};
    std::array<SecretBuffer*, 3> answers{&request.answer1, &request.answer2, &request.answer3};
    for (int n = 0; n < PersonalizePq::kQuestions; ++n) {
      *texts[n] = StoredQuestion(questions.questions_[n]->GetValue().utf8_string());
      *answers[n] = ReadSecretEntry(*questions.answers_[n]);
    }
    request.name = description.fullName_->GetValue().utf8_string();
    request.email = description.email_->GetValue().utf8_string();
    request.phone = description.phone_->GetValue().utf8_string();
  }
};

}  // namespace

std::string StoredQuestion(std::string_view typed) {
  // Must match the placeholder that Fill puts into empty slots, otherwise its text would be
  // written to the token as a question.
  if (typed == kNoQuestion) return {};
  // With 127 ASCII bytes followed by a two-byte character, the cut falls at 127, because 128 would
  // split that character.
  return std::string(typed.substr(0, Utf8CutLength(typed, kStoredQuestionBytes)));
}

std::string RegistrationPageAddress(const TokenId& duplicateId) {
  // Ten hex digits and the terminating zero. Each byte keeps its leading zero, so 01 AB 00 7F 10
  // becomes 01AB007F10.
  char id[11];
  std::snprintf(id, sizeof id, "%02X%02X%02X%02X%02X", duplicateId[0], duplicateId[1], duplicateId[2],
                duplicateId[3], duplicateId[4]);
  return "https://" + Utf16ToUtf8(LoadText(kPortalHostEntry)) + kRegistrationPath + "?" + id;
}

std::string DownloadPageAddress() {
  // The wording in force is found by passing the generic term through the same replacement as the
  // messages and comparing the result.
  if (ApplyTokenWording("USB token") == kMakerWording)
    return "https://" + PublicSetting(kMakerDownloadHostSetting) + kMakerDownloadPath;
  return "https://" + PublicSetting(kSupportDownloadHostSetting) + kSupportDownloadPath;
}

int32_t RunPersonalizeFlow(NorvaneGui& gui) {
  NrUsbToken& token = gui.Token();
  wxWindow* parent = gui.ParentWindow();
  TokenInfo info;
  token.GetTokenInfo(info, kPersonalizeRead);
  if (!info.connected) {
    (void)ShowMessageBox(parent,
                         Worded("No USB token was found to be personalized. Please make sure your USB token is "
                                "connected to a USB port and try again."),
                         Worded("USB token Not Found"), BoxButtons::Ok, BoxIcon::Warning);
    return kNoToken;
  }
  const wxString typeName = Wide(info.typeName);
  // Taken before the write and not read again, because the logout and the offers after the write
  // depend on what the token was at the start.
  const bool first = !info.personalized;

  if (info.personalized) {
    // Without questions there are no answers to verify, so this case is settled by the PIN dialog
    // and never reaches the wizard.
    if (info.noQuestions) {
      wxChangePin change(parent, &token);
      return change.ShowModal() == kEndOk ? 0 : kCancelled;
    }
    // A failing result is passed on unchanged, so the caller can tell it from a plain cancel.
    if (const int32_t r = gui.EnsureTokenAndPin(kPinAndAnswers, kTokenTypeAny, false); r != 0) return r;
  } else {
    // A GrandMaster is not asked about registration and goes straight to the PIN check.
    if (!info.registered && info.type != kTokenTypeGrandMaster) {
      int choice = kEndCancel;
      {
        // The inner scope destroys this dialog before the next window opens; only the choice
        // outlives it.
        wxAskForRegistration ask(parent, info.type, info.typeName);
        choice = ask.ShowModal();
      }
      if (choice == kEndHaveMaster) return RegisterToMaster(gui, info, typeName);
      if (choice == kEndRegisterOnline) return RegisterOnline(parent, info, typeName);
      if (choice != kEndNoMaster) return kCancelled;
      const wxString text = "You are about to personalize this " + typeName +
                            " in stand alone mode. If you continue, data protected by this " + typeName +
                            " will become inaccessible if the " + typeName +
                            " is ever lost or stolen. Are you sure you would like to continue?";
      // Declining stand-alone mode starts over through the controller, so the token is read again
      // and an unregistered one gets the registration choice once more.
      if (!Ask(parent, text, typeName + " Not Registered", BoxIcon::Warning)) return gui.Personalize();
    }
    // The prompt appears only when the factory PIN does not open the token, for instance because a
    // try has already been used.
    if (!FactoryPinOpens(token)) {
      wxUsbPortalPrompt prompt(parent, HardwareOnlyLink(), gui.Connection(), token, kPinAndAnswers, kTokenTypeAny,
                               false);
      prompt.SetPersonalizeOffer(false);  // this is the personalisation
      if (prompt.ShowModal() != kPromptVerified) return kCancelled;
    }
  }

  TokenResult written = kTokenOk;
  {
    // The scope ends before the result is reported, so the wizard and the request with the typed
    // PIN and answers are gone by the time a message box or the Master menu appears.
    Wizard wizard(parent);
    wizard.Fill(info);
    if (!wizard.Run()) {
      // The credentials were already verified for the write, so leaving the wizard must drop them.
      token.Logout();
      return kCancelled;
    }
    PersonalizeRequest request;
    wizard.Read(request);
    written = token.Personalize(request);
  }
  // What follows asks for the new PIN.
  if (written != kTokenOk || first) token.Logout();
  if (written != kTokenOk) {
    (void)ShowMessageBox(parent,
                         "There was an error while writing to the " + typeName + ". Please make sure the same " +
                             typeName + " is connected and try again.",
                         "Personalization Failed", BoxButtons::Ok, BoxIcon::Error);
    return written;
  }
  // Only a first personalisation leads to these offers; a Master personalised again gets the plain
  // message below.
  if (first && (info.type == kTokenTypeGrandMaster || info.type == kTokenTypeMaster)) {
    if (Ask(parent,
            typeName + " personalization completed successfully.\n\nWould you like to create groups on this " +
                typeName + " now?",
            "Personalization Complete", BoxIcon::Information))
      gui.RunMasterMenu(kActionCreateGroups);
    // This is asked whether or not groups were created. A GrandMaster registers Masters and a
    // Master registers USB tokens, so the wording follows the type while the action stays the
    // same.
    const wxString question = info.type == kTokenTypeGrandMaster
                                  ? "Would you like to register a Master to this " + typeName + " now?"
                                  : Worded("Would you like to register a USB token to this ") + typeName + " now?";
    if (Ask(parent, question, typeName + " Ready For Use", BoxIcon::Question)) gui.RunMasterMenu(kActionRegister);
  } else {
    (void)ShowMessageBox(parent, typeName + " personalization completed successfully.", "Personalization Complete",
                         BoxButtons::Ok, BoxIcon::Information);
  }
  // A token that was already personalised is still signed in here, since the logout after the
  // write covers only failures and first-time tokens.
  token.Logout();
  return 0;
}

}  // namespace Norvane
