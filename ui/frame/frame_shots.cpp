// Pictures of the frame's parts: the banner header, the title header and
// the footer on a dialog of the frame.
#include <gtest/gtest.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/frame/frame.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

using testing::DialogScript;

class HeaderDialog : public FrameDialog {
 public:
  // The flag picks one of the two headers, and with it the picture, the footer parts shown and the
  // height at which the first row starts.
  explicit HeaderDialog(bool banner) : banner_(banner) {}

 protected:
  void Initialise() override {
    SetTitle(ToWx(LoadText(kTextCaption)));
    if (banner_) {
      bannerHeader_.text = ToWx(LoadText(3196));
      bannerHeader_.Create(this);
    } else {
      titleHeader_.title = ToWx(LoadText(3133, TokenTypeWording("")));
      titleHeader_.subtitle = ToWx(LoadText(3145));
      titleHeader_.Create(this);
    }
    // CreateScaledControl returns a plain wxWindow, and nullptr for an id already taken. Kind
    // kPicture makes a PictureControl, so the cast holds while 201 is still free in this dialog.
    auto* picture = static_cast<PictureControl*>(CreateScaledControl(this, 201, kPicture, "", 0, 48, 48));
    picture->ShowPicture(banner_ ? 3219 : 3221, wxSize(48, 48));
    CreateScaledControl(this, 202, kStaticText, ToWx(LoadText(3222)), 0, 275, 36);
    CreateScaledControl(this, 212, kEdit, "", kPasswordStyle, 275, 21);
    CreateScaledControl(this, 213, kEdit, "", kPasswordStyle, 275, 21);
    footer_.Create(this);
    FindWindow(kFooterButton1)->SetLabel(ToWx(LoadText(3181)));
    FindWindow(kFooterButton1)->Show(banner_);
    auto* link = static_cast<TextControl*>(FindWindow(kFooterLink));
    link->SetLabel(ToWx(LoadText(3186)));
    link->Show(!banner_);
    // The two distances are scaled one by one and then added, so each is rounded by itself: at 144
    // dpi 35 gives 53 and 65 gives 98, in all 151, one pixel more than 100 scaled at once.
    const int left = ScaleX(this, 35) + ScaleX(this, 65);
    ShowAt(this, 201, ScaleX(this, 35), ScaleY(this, banner_ ? 103 : 80));
    ShowAt(this, 202, left, ScaleY(this, banner_ ? 103 : 80));
    // PlaceBelow reads where 202 is now, so a control must be placed before the row under it is
    // asked for.
    wxRect row = PlaceBelow(this, 202, 10);
    ShowAt(this, 212, row.x, row.y);
    row = PlaceBelow(this, 212, 10);
    ShowAt(this, 213, row.x, row.y);
    // Comes last: it measures from the final position of 213 and docks the footer again at the new
    // height.
    FitDialogHeight(this, 213);
  }

 private:
  bool banner_;
  CHalverinHeader bannerHeader_;
  CGenericHeader titleHeader_;
  CGenericFooter footer_;
};

// One picture per test: build.sh runs each test in a process of its own.
void Shoot(bool banner) {
  HeaderDialog dialog(banner);
  DialogScript script;
  script.Step([banner](wxDialog& d) {
    testing::ShootLater(&d, "frame", banner ? "banner-header" : "title-header",
                        [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
}

TEST(FrameShots, BannerHeaderAndFooter) { Shoot(true); }
TEST(FrameShots, TitleHeaderAndFooter) { Shoot(false); }

}  // namespace
}  // namespace Norvane
