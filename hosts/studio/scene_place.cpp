// `place`: puts a source into a scene source at a rectangle of the canvas,
// scaled to fit inside it, so one scene on air shows several sources side by side.
#include <obs.h>

#include <charconv>
#include <string>

#include "hosts/studio/script.h"
#include "hosts/studio/studio.h"

namespace pelko::studio {
namespace {

// CmdPlace parses x, y, width and height with ParseCoord, which accepts only whole decimal strings
// no larger than 16384; a zero width or height is refused. It looks up both named sources and
// checks that the first is a scene and is not the second. It then adds a new scene item for the
// source, gives it a bounds box of width by height with inner scaling and centre alignment, and
// puts it at x, y. As a result the source keeps its aspect ratio and is centred in the rectangle.
bool ParseCoord(const std::string& s, uint32_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out <= 16384;
}

}  // namespace

bool Studio::CmdPlace(const Command& cmd) {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  if (cmd.words.size() != 6 || !ParseCoord(cmd.words[2], &x) || !ParseCoord(cmd.words[3], &y) ||
      !ParseCoord(cmd.words[4], &w) || !ParseCoord(cmd.words[5], &h) || !w || !h) {
    return Fail(cmd, "usage: place <scene> <source> <x> <y> <width> <height>");
  }
  Source* scene_src = Find(cmd, cmd.words[0]);
  if (!scene_src) return false;
  Source* src = Find(cmd, cmd.words[1]);
  if (!src) return false;
  obs_scene_t* scene = obs_scene_from_source(scene_src->source);
  if (!scene) return Fail(cmd, "\"" + cmd.words[0] + "\" is not a scene");
  if (scene_src == src) return Fail(cmd, "a scene cannot hold itself");
  // Each call adds a further item, so placing the same source twice shows it twice.
  obs_sceneitem_t* item = obs_scene_add(scene, src->source);
  if (!item) return Fail(cmd, "obs_scene_add failed");
  const vec2 pos = {static_cast<float>(x), static_cast<float>(y)};
  const vec2 bounds = {static_cast<float>(w), static_cast<float>(h)};
  obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
  obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
  obs_sceneitem_set_bounds(item, &bounds);
  obs_sceneitem_set_pos(item, &pos);
  Print("placed " + cmd.words[1] + " in " + cmd.words[0] + " at " + cmd.words[2] + "," + cmd.words[3] + " " +
        cmd.words[4] + "x" + cmd.words[5]);
  return true;
}

}  // namespace pelko::studio
