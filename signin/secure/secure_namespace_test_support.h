// norvane-signin as a user runs it, in the sign-in module's private
// namespace: the helper started through a stand-in for the elevation
// program that names ann as pkexec does, its PAM service file with
// pam_unix over the copy's shadow, the token a simulated one in a rig
// reader.
#pragma once
#include "signin/pam/pam_namespace_test_support.h"

namespace Norvane::signin {

inline constexpr char kOwn[] = "ann's own password";
inline constexpr char kSecured[] = "has been secured by";
inline constexpr char kReleased[] = "The new password can now be used for Windows sign-in.";

class SigninProgram : public PamNamespace {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PamNamespace::SetUp());
    ASSERT_EQ(0, Shell("install -m 0644 '" + std::string(NORVANE_SIGNIN_PAM_SERVICE) + "' '" + work_ +
                       "/etc/pam.d/norvane-signin'"));
    std::ofstream(work_ + "/pkexec") << "#!/bin/sh\nexec env PKEXEC_UID=\"$(cat '" << work_ << "/uid')\" \"$@\"\n";
    chmod((work_ + "/pkexec").c_str(), 0755);
    NameUser(kAnn);
    std::ofstream(work_ + "/etc/norvane/settings.conf", std::ios::app)
        << "\nclient.elevation_program = " << work_ << "/pkexec\n";
  }

  void NameUser(uid_t uid) { std::ofstream(work_ + "/uid", std::ios::trunc) << uid; }

  PamRun Run(const std::string& verb, const std::string& input) {
    PamRun run = InNamespace(std::string(NORVANE_SIGNIN_PROGRAM) + " " + verb, input);
    EXPECT_EQ(std::string::npos, run.output.find(kPin)) << run.output;
    return run;
  }

  int32_t Record() {
    AccountRecord record;
    return AccountRecordLoad("ann", record);
  }
  bool Holds(const std::string& password) {
    return ShadowPasswordMatches("ann", SecretBuffer(password.data(), password.size())) == ShadowAnswer::Yes;
  }
  static bool Says(const PamRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }
};

}  // namespace Norvane::signin
