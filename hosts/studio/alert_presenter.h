// The alert presenter of the headless Studio.
//
// A modal alert is asked for through libobs's global procedure handler, so a
// module needs nothing of this host to reach it:
//
//   calldata_t cd = {0};
//   calldata_set_string(&cd, "title", "Update the plug-in?");      // message text
//   calldata_set_string(&cd, "text", "Details...");                // informative text
//   calldata_set_string(&cd, "buttons", "Update\nLater");          // labels, first = default
//   calldata_set_int(&cd, "cancel", 1);                            // button that Escape answers
//   if (proc_handler_call(obs_get_proc_handler(), "pelko_present_alert", &cd))
//     answer = calldata_int(&cd, "button");                        // index of the pressed button
//   calldata_free(&cd);
//
// proc_handler_call returns false when no presenter is registered (not running
// inside this host); the caller then logs and takes the cancelling button.
// Called on the UI thread the alert is modal: the script keeps running until an
// "answer" command arrives. Called on another thread it blocks that thread
// until the script answers. When the script ends first, the cancelling button
// is the answer.
#pragma once

namespace pelko::studio {

inline constexpr const char* kAlertProcName = "pelko_present_alert";
inline constexpr const char* kAlertProcDecl =
    "void pelko_present_alert(in string title, in string text, in string buttons, in int cancel, "
    "out int button)";

}  // namespace pelko::studio
