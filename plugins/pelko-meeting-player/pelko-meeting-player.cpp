// pelko-meeting-player: the meeting player ("whep_player") as a module of
// OBS Studio, playing the WHEP address in its "url" setting. The headless
// Studio has the same player built in, tied to its meetrelay child; there
// this module leaves the type to it.
#include <obs-module.h>

#include "hosts/studio/whep_player.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("pelko-meeting-player", "en-US")

MODULE_EXPORT const char* obs_module_description(void) {
  return "Plays a meeting participant from meetrelay's WHEP endpoint";
}

bool obs_module_load(void) {
  if (obs_source_get_display_name("whep_player")) {
    blog(LOG_INFO, "pelko-meeting-player: this Studio has its own meeting player");
    return true;
  }
  pelko::studio::RegisterWhepPlayer(nullptr);
  return true;
}
