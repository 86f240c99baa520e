// The frame every token administration dialog stands on.
//
// A layout class (the controls of one dialog) derives from AdminLayout:
// its constructor creates the controls with the dialog as parent, gives
// the dialog its main sizer (SetMainSizer) and connects each control event
// to a virtual handler of its own whose body is SkipEvent:
//
//   ConnectEvent(okButton_, wxEVT_BUTTON, &ChangePin::OnOK);
//   virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
//
// The dialog is the receiver and the handler is called virtually, so a
// logic class (Norvane::wx<Layout>) overrides only the handlers it needs;
// an event left to SkipEvent gets wx's default (a stock OK or Cancel button
// ends the dialog with its id). The destructor disconnects exactly those
// connections, in the same order, before the window goes.
#pragma once
#include <wx/dialog.h>

#include <functional>
#include <vector>

namespace Norvane {

// The values ShowModal returns.
enum AdminEndCode : int {
  kEndOk = wxID_OK,                   // OK, done, or a menu choice was made
  kEndCancel = wxID_CANCEL,           // cancelled or closed without changes
  kEndHaveMaster = wxID_YES,          // "I have a Master"
  kEndNoMaster = wxID_NO,             // "No Master"
  kEndForward = wxID_FORWARD,         // next step of a wizard
  kEndBackward = wxID_BACKWARD,       // previous step of a wizard
  kEndRegisterOnline = wxID_DEFAULT,  // "Register Online"
  kEndReopen = wxID_UNDO,             // open the same Master dialog again
  kEndToMenu = wxID_REDO,             // back to the Master menu
};
static_assert(kEndOk == 5100 && kEndCancel == 5101 && kEndHaveMaster == 5103 && kEndNoMaster == 5104 &&
              kEndForward == 5106 && kEndBackward == 5107 && kEndRegisterOnline == 5108 && kEndReopen == 5007 &&
              kEndToMenu == 5008);

class AdminLayout : public wxDialog {
 public:
  // The style of the three remote-management layouts: a caption alone.
  static constexpr long kCaptionOnlyStyle = wxCAPTION;

  ~AdminLayout() override;
  AdminLayout(const AdminLayout&) = delete;
  AdminLayout& operator=(const AdminLayout&) = delete;

  // The body of every layout handler: wx goes on with its default.
  static void SkipEvent(wxEvent& event) { event.Skip(); }

 protected:
  // Id -1, default position, window name "dialog", default size hints.
  AdminLayout(wxWindow* parent, const wxString& title, const wxSize& size = wxDefaultSize,
              long style = wxDEFAULT_DIALOG_STYLE);

  // Gives the dialog its main sizer, lays it out and fits it.
  void SetMainSizer(wxSizer* sizer);

  template <typename Tag, typename Layout, typename Event>
  void ConnectEvent(wxWindow* control, const Tag& type, void (Layout::*handler)(Event&)) {
    Layout* receiver = static_cast<Layout*>(this);
    control->Bind(type, handler, receiver);
    disconnects_.push_back([control, type, handler, receiver] { control->Unbind(type, handler, receiver); });
  }

  // The last step of a logic class's constructor: the product wording in
  // the title and the given labels, then lay out, fit and centre.
  void FinishLogicLayout(std::initializer_list<wxWindow*> rewordedLabels = {});

 private:
  std::vector<std::function<void()>> disconnects_;
};

}  // namespace Norvane
