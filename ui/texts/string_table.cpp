/*
 * Finds the text for a numeric entry. StringTableEntry first looks through kAddressEntries, whose
 * texts are built by AddressEntry from a setting read at the time of the call, and otherwise
 * searches the fixed table by halves. That search needs the table in ascending order, which is
 * checked while compiling. An unknown id and a setting that is missing or empty both come back as
 * nothing. Inserts such as "%1!s!" are returned unexpanded, in the syntax FormatMessageText reads.
 */
#include "ui/texts/string_table.h"

#include <algorithm>
#include <string_view>

#include "core/token/codec/text.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

// The view points at a string literal, which lives as long as the program, so the table can be
// built while compiling and owns no memory.
struct Entry {
  uint32_t id;
  std::u16string_view text;
};

// Sorted by id. Entries that are settings are in kAddressEntries instead.
constexpr Entry kEntries[] = {
    {3100, u"Ambrel Security"},
    {3101, u"The security token can no longer be found. Please verify that your token is connected and installed then try again."},
    {3102, u"This %1!s! has not been registered to a Master token for PIN recovery. If you have a Master, cancel this process and register to that Master first. If you have no Master, you should register online with Norvane.\n\nWould you like to register this token online with Norvane now?"},
    {3106, u"The PIN you entered does not meet the complexity requirements set by your network administrator."},
    {3108, u"There was an error while applying a management policy to this %1!s!. Please verify your network connection is up and try again later."},
    {3110, u"The new PIN you entered is too short. It must be at least %1!d! characters long."},
    {3111, u"The new PIN you entered is too long. It must be no more than %1!d! characters long."},
    {3112, u"The new PINs you entered are not the same. Please try again."},
    {3113, u"The specified PIN was incorrect. There is 1 try remaining."},
    {3114, u"The specified PIN was incorrect. There are %1!d! tries remaining."},
    {3115, u"The specified PIN was incorrect. The PIN is now blocked because it was entered wrong too many times."},
    {3116, u"The PIN on this token has been blocked and cannot be used."},
    {3117, u"There was an error while communicating with the security token. Please try again."},
    {3120, u"This %1!s! has not been registered to a GrandMaster token. If you have a GrandMaster, cancel this process and register to that GrandMaster first. If you have no GrandMaster, you should register online with Norvane.\n\nWould you like to register this token online with Norvane now?"},
    {3124, u"Please setup your PIN"},
    {3127, u"Enter PIN"},
    {3128, u"Confirm PIN"},
    {3129, u"First and Last Name"},
    {3130, u"Old PIN"},
    {3132, u"Personalize %2!s!"},
    {3133, u"Personalize your %1!s!"},
    {3143, u"<a>Click here for PIN complexity requirements</a>"},
    {3144, u"<a>Click here to hide PIN complexity requirements</a>"},
    {3145, u"Please change your PIN"},
    {3146, u"The PIN on this token has expired and must be changed in order to continue. The system administrator requires that your PIN be changed every %1!d! days."},
    {3147, u"The new PIN you entered is the same as your old PIN. Please use a different PIN in order to continue. "},
    {3151, u"You are about to personalize this %1!s! in stand alone mode. If you continue, there will be no way to recover your credentials if you forget your PIN.\n\nAre you sure you would like to continue?"},
    {3152, u"Just a moment"},
    {3153, u"Norvane"},
    {3154, u"<a>Sign In with an installed Norvane</a>"},
    {3156, u"USB token"},
    {3157, u"Master Token"},
    {3158, u"GrandMaster Token"},
    {3161, u"Enter Email"},
    {3162, u"Phone Number"},
    {3163, u"<a>Click here for more on credential recovery</a>"},
    {3164, u"Enable your Norvane ID"},
    {3165, u"Enter your account information"},
    {3172, u"Authentication failed because of a network timeout. Please verify your network connectivity and try again."},
    {3173, u"Network authentication has failed. Your %1!s! is unable to authenticate at this time."},
    {3174, u"Software must be installed in order to continue"},
    {3176, u"Account Email"},
    {3180, u"<a href=\"%1!s!?%2!s!\">Forgot your PIN?</a>"},
    {3181, u"Change User"},
    {3183, u"Are you sure you want to delete the Norvane for %1!s!?"},
    {3184, u"Connect a USB Security Token"},
    {3185, u"<a>Add a Norvane to this Computer</a>"},
    {3186, u"<a>Sign in Assistance?</a>"},
    {3187, u"Verify with voice call"},
    {3188, u"Verify with text message (SMS)"},
    {3189, u"A verification email has been sent. Check your email for a message from Norvane."},
    {3190, u"<a>Verify Email Address Instead</a>"},
    {3192, u"Norvane ID"},
    {3193, u"Windows PC"},
    {3194, u"SECURE SIGN IN"},
    {3195, u"There are currently no Norvanes installed on this computer. Would you like to create a Norvane now?"},
    {3196, u"Setup a new user"},
    {3197, u"Please complete Phone Verification to activate your account on this computer."},
    {3198, u"Phone number to verify"},
    {3199, u"Please visit the Norvane ID website in order to finish activating your account on this computer."},
    {3201, u"Your 6-digit verification code"},
    {3202, u"<a>Didn't get code? Try again</a>"},
    {3203, u"Activate Now"},
    {3204, u"Send Code"},
    {3205, u"Verify Code"},
    {3208, u"There was an error while requesting remote approval from the server. Please check your Internet connectivity and try again."},
    {3209, u"This token has been blocked by the server. Please visit your Norvane ID account to resolve this issue."},
    {3210, u"Please enter the email address you would like to use with this USB token."},
    {3211, u"Change Norvane PIN"},
    {3212, u"Additional verification required"},
    {3213, u"Secure Sign In - %1!s!"},
    {3214, u"There was an error while communicating with the server. Please check your Internet connectivity and try again later."},
    {3215, u"+1"},
    {3216, u"A verification code has been sent to the phone number you specified."},
    {3217, u"Phone Verification"},
    {3218, u"Question Verification"},
    {3219, u"Additional verification is required in order to enable your account on this PC."},
    {3220, u"Enter Answer"},
    {3221, u"Reset Norvane PIN"},
    {3222, u"The new PIN will take effect after you have completed account verification."},
    {3223, u"Reset PIN"},
    {3224, u"Create your Norvane ID"},
    {3225, u"We didn't find a Norvane account for your email address. Please create a new account in order to continue."},
    {3226, u"Email Verification"},
    {3227, u"A verification code will be sent to the address %1!s!."},
    {3228, u"Choose a security question (recommended)"},
    {3229, u"OK"},
    {3231, u"The Norvane for %1!s! no longer exists on the server."},
    {3232, u"This software does not support adding Norvanes for the current remote server."},
    {3233, u"<a>Verify Security Question Instead</a>"},
    {3234, u"<a>Verify Phone Number Instead</a>"},
    {3240, u"Choose New PIN"},
    {3241, u"Verify Email"},
    {3242, u"The email addresses you entered are not the same. Please try again."},
    // Texts of this system beyond the product's table.
    {3243, u"A USB token takes a PIN of at most %1!d! characters, even where the PIN rules allow more."},
};

// Compares each entry with the one before it, which is why the loop starts at 1; a table of one
// entry would count as sorted.
constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kEntries); ++i) {
    // Equal ids fail as well as falling ones: a second 3100 would never be found, because the
    // search stops at the first.
    if (kEntries[i - 1].id >= kEntries[i].id) return false;
  }
  return true;
}
// Stops the build when a new entry is put in the wrong place. Without it the binary search could
// miss entries at run time and report them as unknown.
static_assert(Sorted(), "string table entries must be sorted by id");

// Appended directly to the address from the setting. The slash that joins them is the one at the
// start here, so the setting should not end in one.
constexpr char kUserAgreementPath[] = "/legal/user-agreement.php";

// Builds the text of an entry that depends on a setting. The id selects the wording around the
// address, and the setting names where the address is read.
std::optional<std::u16string> AddressEntry(uint32_t id, const char* setting) {
  std::string value;
  // A value that is set but empty is treated like one that cannot be read, so no link with an
  // empty target is built.
  if (settings::ReadPublicText(setting, value) != 0 || value.empty()) return std::nullopt;
  std::u16string address = Utf8ToWide(value);
  // Two entries are whole phrases with a link in them and need the address placed inside the
  // markup. The rest are the bare value, which callers use directly: DefaultVaultServer, for one,
  // parses its entry as a host with an optional port.
  switch (id) {
    case 3175:
      return u"<a href=\"" + address + u"\">Click here to download the software</a>";
    // Here the link target is the address followed by kUserAgreementPath, while the download entry
    // above links to the address itself.
    case 3230:
      return u"I agree to the terms of the <a href=\"" + address + Utf8ToWide(kUserAgreementPath) +
             u"\">Norvane User Agreement</a>";
    default:
      return address;
  }
}

}  // namespace

// Hands back a text of the caller's own. Callers have to allow for nothing being returned, even
// for an id that exists, because its setting may be absent.
std::optional<std::u16string> StringTableEntry(uint32_t id) {
  for (const auto& a : kAddressEntries) {
    // Returns at once, even when the setting gives nothing, so an id listed here never falls back
    // to the fixed table. An entry added to both places would have its fixed text ignored.
    if (a.entry == id) return AddressEntry(id, a.setting);
  }
  // Finds the first entry whose id is not below the one asked for, which need not be the same id:
  // 3103 is not in the table and leads to 3106.
  auto it = std::lower_bound(std::begin(kEntries), std::end(kEntries), id,
                             [](const Entry& e, uint32_t v) { return e.id < v; });
  // The end has to be tested before it->id is read, since an id above the last entry, such as
  // 3244, leaves the iterator past the table. The second test refuses a neighbour found in place
  // of a missing id.
  if (it == std::end(kEntries) || it->id != id) return std::nullopt;
  // Copies the characters, so the caller may change or keep the text without touching the table.
  return std::u16string(it->text);
}

}  // namespace Norvane
