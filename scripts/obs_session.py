#!/usr/bin/python3
"""Debian's OBS Studio driven over its obs-websocket server (protocol 5).

Used by tests/obs_install and by `DEMO_STUDIO=obs make demo`. As a program:

  obs_session.py config HOME PORT       OBS settings in HOME: not a first run,
                                        obs-websocket on PORT without password
  obs_session.py scene PORT WxH         the demo's 2x2 scene on a WxH canvas
  obs_session.py player PORT X Y W H     the meeting player "meeting" playing
                                        the WHEP address read from standard
                                        input (it holds a secret), placed in
                                        the W x H box at X, Y
  obs_session.py click PORT SOURCE PROPERTY
  obs_session.py snapshot PORT FILE.png the program canvas as a PNG
  obs_session.py record PORT SECONDS FOLDER
                                        the canvas with its sound through OBS's
                                        recording output, an MP4 in FOLDER
  obs_session.py meter PORT SECONDS INPUT...
                                        each input's sound level once a second
                                        for SECONDS, from OBS's own volume
                                        meters: "level <input> 1s: <rms> dBFS
                                        rms, <peak> dBFS peak" (Studio's form)
"""
import base64
import json
import math
import os
import sys
import time

# obs-websocket's event subscription for the volume meters (sent every 50 ms).
INPUT_VOLUME_METERS = 1 << 16


def write_config(home, port):
    """Not a first run (no set-up wizard); obs-websocket on, no password, no
    alerts: nothing opens a dialog."""
    config = os.path.join(home, ".config", "obs-studio")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "global.ini"), "w") as f:
        f.write("[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n\n"
                "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=%d\n"
                "AlertsEnabled=false\nAuthRequired=false\nServerPassword=\n" % port)


class RequestFailed(Exception):
    pass


class Session:
    """One identified obs-websocket connection on loopback."""

    def __init__(self, port, seconds=30, alive=None, events=0):
        import websocket
        deadline = time.monotonic() + seconds
        error = None
        self.ws = None
        while self.ws is None:
            if alive is not None and not alive():
                raise RequestFailed("OBS Studio exited before its WebSocket server answered")
            try:
                self.ws = websocket.create_connection("ws://127.0.0.1:%d" % port, timeout=10)
            except (OSError, websocket.WebSocketException) as e:
                error = e
                if time.monotonic() > deadline:
                    raise RequestFailed("OBS Studio's WebSocket server did not answer in %d s: %s" % (seconds, error))
                time.sleep(0.2)
        hello = json.loads(self.ws.recv())
        self.version = hello["d"]["obsWebSocketVersion"]
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": events}}))
        identified = json.loads(self.ws.recv())
        if identified.get("op") != 2:
            raise RequestFailed("obs-websocket did not identify us: %s" % identified)
        self.next_id = 0

    def call(self, request, data=None, may_fail=False):
        self.next_id += 1
        rid = str(self.next_id)
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": request, "requestId": rid,
                                                "requestData": data or {}}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("op") == 7 and message["d"].get("requestId") == rid:
                status = message["d"]["requestStatus"]
                if not status.get("result"):
                    if may_fail:
                        return None
                    raise RequestFailed("%s %s: %s" % (request, json.dumps(data), status))
                return message["d"].get("responseData", {})

    def screenshot_png(self, source, width=None, height=None):
        """The source's picture as PNG bytes; None while it has none."""
        data = {"sourceName": source, "imageFormat": "png"}
        if width and height:
            data.update(imageWidth=width, imageHeight=height)
        answer = self.call("GetSourceScreenshot", data, may_fail=True)
        if answer is None:
            return None
        return base64.b64decode(answer["imageData"].split(",", 1)[1])

    def close(self):
        self.ws.close()


def place(session, scene, item, x, y, width, height):
    session.call("SetSceneItemTransform", {"sceneName": scene, "sceneItemId": item, "sceneItemTransform": {
        "positionX": x, "positionY": y, "boundsType": "OBS_BOUNDS_SCALE_INNER", "boundsAlignment": 0,
        "boundsWidth": width, "boundsHeight": height}})


def demo_scene(session, width, height):
    """Resolve | Premiere / meeting player's slot | wedge, each scaled into its quarter."""
    session.call("SetVideoSettings", {"baseWidth": width, "baseHeight": height, "outputWidth": width,
                                      "outputHeight": height, "fpsNumerator": 30, "fpsDenominator": 1})
    scene = session.call("GetCurrentProgramScene")["currentProgramSceneName"]
    half_w, half_h = width // 2, height // 2
    for name, kind, x, y in (("resolve", "pelko_resolve_source", 0, 0),
                             ("premiere", "pelko_premiere_source", half_w, 0),
                             ("wedge", "pelko_wedge_source", half_w, half_h)):
        item = session.call("CreateInput", {"sceneName": scene, "inputName": name, "inputKind": kind,
                                            "inputSettings": {}, "sceneItemEnabled": True})["sceneItemId"]
        place(session, scene, item, x, y, half_w, half_h)
    return scene


def meter(session, seconds, names):
    """Levels as Studio's meter prints them: the mean of the channels' squared
    magnitudes and the highest peak over each second."""
    import websocket
    def dbfs(power):
        return 10 * math.log10(max(power, 1e-12))
    end = time.monotonic() + seconds
    since = time.monotonic()
    power = {n: 0.0 for n in names}
    readings = {n: 0 for n in names}
    peak = {n: 0.0 for n in names}
    session.ws.settimeout(1)
    while time.monotonic() < end:
        try:
            message = json.loads(session.ws.recv())
        except websocket.WebSocketTimeoutException:  # no meters this second: no sources
            message = {}
        if message.get("op") == 5 and message["d"].get("eventType") == "InputVolumeMeters":
            for item in message["d"]["eventData"].get("inputs", []):
                name = item.get("inputName")
                if name not in power:
                    continue
                for magnitude, channel_peak, _ in item.get("inputLevelsMul", []):
                    power[name] += magnitude * magnitude
                    readings[name] += 1
                    peak[name] = max(peak[name], channel_peak)
        if time.monotonic() - since >= 1:
            for name in names:
                rms = dbfs(power[name] / readings[name]) if readings[name] else -120.0
                print("level %s 1s: %.1f dBFS rms, %.1f dBFS peak" % (name, rms, dbfs(peak[name] ** 2)),
                      flush=True)
                power[name], readings[name], peak[name] = 0.0, 0, 0.0
            since = time.monotonic()


def main(argv):
    try:
        if len(argv) == 3 and argv[0] == "config":
            write_config(argv[1], int(argv[2]))
            return 0
        if len(argv) < 2:
            raise ValueError
        session = Session(int(argv[1]), events=INPUT_VOLUME_METERS if argv[0] == "meter" else 0)
        if argv[0] == "meter" and len(argv) >= 4:
            meter(session, float(argv[2]), argv[3:])
        elif argv[0] == "scene" and len(argv) == 3:
            width, height = (int(v) for v in argv[2].split("x"))
            print("scene %s" % demo_scene(session, width, height))
        elif argv[0] == "player" and len(argv) == 6:
            x, y, width, height = (int(v) for v in argv[2:6])
            url = sys.stdin.readline().strip()
            scene = session.call("GetCurrentProgramScene")["currentProgramSceneName"]
            item = session.call("CreateInput", {"sceneName": scene, "inputName": "meeting", "inputKind": "whep_player",
                                                "inputSettings": {"url": url},
                                                "sceneItemEnabled": True})["sceneItemId"]
            place(session, scene, item, x, y, width, height)
            print("player meeting")
        elif argv[0] == "click" and len(argv) == 4:
            session.call("PressInputPropertiesButton", {"inputName": argv[2], "propertyName": argv[3]})
            print("clicked %s %s" % (argv[2], argv[3]))
        elif argv[0] == "snapshot" and len(argv) == 3:
            video = session.call("GetVideoSettings")
            scene = session.call("GetCurrentProgramScene")["currentProgramSceneName"]
            png = session.screenshot_png(scene, video["baseWidth"], video["baseHeight"])
            if png is None:
                raise RequestFailed("no picture of the canvas")
            with open(argv[2], "wb") as f:
                f.write(png)
            print("snapshot %s" % argv[2])
        elif argv[0] == "record" and len(argv) == 4:
            seconds = float(argv[2])
            for name, value in (("FilePath", os.path.abspath(argv[3])), ("RecFormat", "mp4"), ("RecFormat2", "mp4"),
                                ("RecQuality", "Stream")):
                session.call("SetProfileParameter", {"parameterCategory": "SimpleOutput", "parameterName": name,
                                                     "parameterValue": value})
            session.call("StartRecord")
            time.sleep(seconds)
            path = session.call("StopRecord")["outputPath"]
            # The muxer finishes the file after the answer.
            size, deadline = -1, time.monotonic() + 20
            while time.monotonic() < deadline:
                time.sleep(0.5)
                now = os.path.getsize(path) if os.path.exists(path) else -1
                if now > 0 and now == size and not session.call("GetRecordStatus")["outputActive"]:
                    break
                size = now
            print("recorded canvas %s bytes=%d" % (path, max(size, 0)))
        else:
            raise ValueError
        session.close()
        return 0
    except ValueError:
        print(__doc__, file=sys.stderr)
        return 2
    except RequestFailed as e:
        print("error %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
