// A LiveKit participant that publishes a pre-encoded H.265 stream (Annex B)
// as its camera with LiveKit's Go SDK, looping it at 25 pictures a second.
package main

import (
	"bytes"
	"fmt"
	"os"
	"os/signal"
	"time"

	"github.com/livekit/protocol/livekit"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/webrtc/v4"
	"github.com/pion/webrtc/v4/pkg/media"
)

// Pictures of an Annex B stream: a picture begins at a parameter set, a
// delimiter or prefix SEI, or at a first slice, once the one before has a slice.
func pictures(data []byte) [][]byte {
	var out [][]byte
	begin, hasSlice := 0, false
	for i := 0; i+4 < len(data); i++ {
		if !(data[i] == 0 && data[i+1] == 0 && data[i+2] == 1) {
			continue
		}
		at := i
		if i > 0 && data[i-1] == 0 {
			at = i - 1
		}
		t := (data[i+3] >> 1) & 0x3f
		opener := t == 32 || t == 33 || t == 34 || t == 35 || t == 39
		slice := t < 32
		first := slice && i+5 < len(data) && data[i+5]&0x80 != 0
		if (opener || first) && hasSlice {
			out = append(out, data[begin:at])
			begin, hasSlice = at, false
		}
		if slice {
			hasSlice = true
		}
		i += 2
	}
	if hasSlice {
		out = append(out, data[begin:])
	}
	return out
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: h265-publisher URL TOKEN FILE")
		os.Exit(2)
	}
	data, err := os.ReadFile(os.Args[3])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	pics := pictures(data)
	if len(pics) == 0 || !bytes.Contains(data, []byte{0, 0, 1}) {
		fmt.Fprintln(os.Stderr, "no pictures in", os.Args[3])
		os.Exit(1)
	}
	room, err := lksdk.ConnectToRoomWithToken(os.Args[1], os.Args[2], &lksdk.RoomCallback{}, lksdk.WithAutoSubscribe(false))
	if err != nil {
		fmt.Fprintln(os.Stderr, "connect:", err)
		os.Exit(1)
	}
	defer room.Disconnect()
	track, err := lksdk.NewLocalSampleTrack(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH265, ClockRate: 90000})
	if err != nil {
		fmt.Fprintln(os.Stderr, "track:", err)
		os.Exit(1)
	}
	if _, err := room.LocalParticipant.PublishTrack(track, &lksdk.TrackPublicationOptions{
		Name: "camera", Source: livekit.TrackSource_CAMERA, VideoWidth: 320, VideoHeight: 180,
	}); err != nil {
		fmt.Fprintln(os.Stderr, "publish:", err)
		os.Exit(1)
	}
	fmt.Println("publishing", len(pics), "pictures")
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, os.Interrupt)
	tick := time.NewTicker(40 * time.Millisecond)
	defer tick.Stop()
	sent := 0
	for {
		select {
		case <-stop:
			return
		case <-tick.C:
			if err := track.WriteSample(media.Sample{Data: pics[sent%len(pics)], Duration: 40 * time.Millisecond}, nil); err != nil {
				fmt.Fprintln(os.Stderr, "write:", err)
			}
			sent++
			if sent%125 == 0 {
				fmt.Println("sent", sent)
			}
		}
	}
}
