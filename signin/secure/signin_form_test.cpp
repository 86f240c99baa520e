/*
 * Drives the form with a scripted runner in place of the helper, and checks which secrets survive
 * a reply, that a mismatch is answered without a run, and that an error leaves the form able to
 * run again. The tests fill the secrets through fields() where they matter, submit, then read the
 * reply and what is left in the form.
 */
#include "signin/secure/signin_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Norvane::signin {
namespace {

SecretBuffer Secret(std::string_view text) { return SecretBuffer(text.data(), text.size()); }

// A helper that answers from a list and counts its runs.
struct FakeHelper {
  std::vector<std::optional<HelperReply>> replies;
  size_t runs = 0;
  HelperRunner Runner() {
    // The lambda keeps a pointer to this helper, which must outlive the form. at() throws if the
    // form runs more often than replies were listed.
    return [this](const HelperRequest&) { return replies.at(runs++); };
  }
};

TEST(SigninForm, ARefusedFieldIsEmptiedAndTheRestKept) {
  struct Case {
    uint8_t field;
    bool pin, old, fresh;  // what stays filled
  };
  // The new password and its confirmation share one flag because they are emptied together. Field
  // 0 names no field, so everything stays filled.
  for (const Case c : {Case{kFieldPin, false, true, true}, Case{kFieldOldPassword, true, false, true},
                       Case{kFieldNewPassword, true, true, false}, Case{0, true, true, true}}) {
    SCOPED_TRACE(int(c.field));
    FakeHelper helper{{HelperReply{false, ReplyIcon::Error, c.field, "again"}}};
    SigninForm form(SigninAction::Secure, helper.Runner());
    form.fields().pin = Secret("8642");
    form.fields().oldPassword = Secret("old");
    form.fields().newPassword = Secret("new");
    form.fields().confirmation = Secret("new");
    EXPECT_EQ("again", form.Submit().text);
    EXPECT_EQ(c.pin, !form.fields().pin.empty());
    EXPECT_EQ(c.old, !form.fields().oldPassword.empty());
    EXPECT_EQ(c.fresh, !form.fields().newPassword.empty() && !form.fields().confirmation.empty());
  }
}

TEST(SigninForm, DifferentNewPasswordsNeverLeaveTheForm) {
  // With no replies listed, a run would throw instead of passing unnoticed.
  FakeHelper helper;
  SigninForm form(SigninAction::Release, helper.Runner());
  form.fields().pin = Secret("8642");
  form.fields().newPassword = Secret("one");
  form.fields().confirmation = Secret("two");
  const HelperReply reply = form.Submit();
  EXPECT_FALSE(reply.finished);
  EXPECT_EQ(kFieldNewPassword, reply.field);
  EXPECT_EQ("The new Windows passwords you entered do not match. Please try again.", reply.text);
  EXPECT_EQ(0u, helper.runs);
  EXPECT_TRUE(form.fields().newPassword.empty() && form.fields().confirmation.empty());
  EXPECT_FALSE(form.fields().pin.empty());
}

TEST(SigninForm, OnlyASuccessEndsTheForm) {
  const HelperReply secured{true, ReplyIcon::Success, 0, "secured"};
  const HelperReply failed{true, ReplyIcon::Error, 0, "failed"};
  FakeHelper helper{{std::nullopt, failed, secured}};
  SigninForm form(SigninAction::Secure, helper.Runner());
  EXPECT_EQ(ReplyIcon::Error, form.Submit().icon) << "no answer from the helper";
  EXPECT_EQ(failed, form.Submit());
  EXPECT_EQ(secured, form.Submit());
  // Again: the success repeated, nothing run.
  EXPECT_EQ(secured, form.Submit());
  EXPECT_EQ(3u, helper.runs);
}

}  // namespace
}  // namespace Norvane::signin
