#pragma once
#include <cstdint>

// Writes MP4 files with H.264 and H.265 video tracks whose samples are runs of
// NAL units behind big-endian lengths, AAC audio tracks of raw frames, and in
// QuickTime files tracks of sound of a fixed size per sample; the
// samples go into the file exactly as given, in the order they are written. Calls run in this order: create, time scale, tracks and
// their parameter sets, samples, close. Parameter sets are taken until the
// first sample is written.

using QivMp4Handle = void*;    // nullptr: none
using QivMp4Track = uint32_t;  // 0: none

// Passed as a sample's duration: the track's fixed sample duration.
constexpr uint64_t kQivMp4FixedDuration = ~uint64_t(0);

// Creates (or truncates) the file at the UTF-8 path. nullptr when it cannot be
// written, with errno telling why. `flags`: kQivMp4QuickTime makes a QuickTime movie, which can hold
// sound of a fixed size per sample; the other bits are reserved.
constexpr uint32_t kQivMp4QuickTime = 0x10000;
QivMp4Handle MP4Create(const char* path, uint32_t flags);

// Time scale of the movie header.
void MP4SetTimeScale(QivMp4Handle file, uint32_t timeScale);

// A video track of `timeScale` units per second whose samples each last
// `sampleDuration` units. 0 on bad arguments or once samples are written.
QivMp4Track MP4AddH264VideoTrack(QivMp4Handle file, uint32_t timeScale, uint64_t sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t profile, uint8_t profileCompatibility, uint8_t level,
                                 uint8_t nalLengthSizeMinusOne);
QivMp4Track MP4AddH265VideoTrack(QivMp4Handle file, uint32_t timeScale, uint64_t sampleDuration, uint16_t width,
                                 uint16_t height, uint8_t reserved);

// An AAC audio track of `timeScale` units per second whose samples each last
// `sampleDuration` units; `audioType` is the MPEG-4 object type indication
// (0x40). Its sample rate is the time scale and it has one channel until
// MP4SetAudioFormat says otherwise. 0 on bad arguments or once samples are
// written.
QivMp4Track MP4AddAudioTrack(QivMp4Handle file, uint32_t timeScale, uint64_t sampleDuration, uint8_t audioType);

// Sound of a fixed size per sample, as a QuickTime movie stores it.
enum QivMp4PcmFormat : uint8_t {
    kQivMp4PcmS16LE = 1,
    kQivMp4PcmS16BE,
    kQivMp4PcmS8,
    kQivMp4PcmU8,
    kQivMp4PcmS24LE,
    kQivMp4PcmS24BE,
    kQivMp4PcmS32LE,
    kQivMp4PcmS32BE,
    kQivMp4PcmF32LE,
    kQivMp4PcmF32BE,
    kQivMp4PcmF64LE,
    kQivMp4PcmF64BE,
    kQivMp4PcmMuLaw,
    kQivMp4PcmALaw,
};

// A track of such sound, in a file made with kQivMp4QuickTime: its time scale
// is the sample rate, and each sample written is a block of whole samples of
// every channel whose duration is their count. 0 on bad arguments, in another
// file, or once samples are written.
QivMp4Track MP4AddPcmAudioTrack(QivMp4Handle file, uint32_t sampleRate, uint16_t channels, QivMp4PcmFormat format);

// The decoder configuration of an audio track (AAC: the AudioSpecificConfig).
// False for a video track, an empty or oversized configuration, or once
// samples are written.
bool MP4SetTrackESConfiguration(QivMp4Handle file, QivMp4Track track, const uint8_t* config, uint32_t size);

// Sample rate and channel count of an audio track's sample entry.
bool MP4SetAudioFormat(QivMp4Handle file, QivMp4Track track, uint32_t sampleRate, uint16_t channels);

// NAL length size of a video track's samples, as its configuration record
// states it: 0, 1 or 3 (1, 2 or 4 bytes). H.265 tracks start at 3. False for
// an audio track, another value, or once samples are written.
bool MP4SetVideoNalLengthSize(QivMp4Handle file, QivMp4Track track, uint8_t nalLengthSizeMinusOne);

// The transformation of a video track's header (rotation, mirroring): nine
// values in the order the track header stores them, 16.16 fixed point but
// the third column 2.30. False for an audio track or once samples are written.
bool MP4SetTrackMatrix(QivMp4Handle file, QivMp4Track track, const int32_t matrix[9]);

// Kept for the calling order; the files written carry no profile-level
// indication of their own.
void MP4SetVideoProfileLevel(QivMp4Handle file, uint8_t value);

// Parameter sets (NAL units without start code or length) for the track's
// configuration record. A repeat of a set already held is ignored. False for a
// wrong track or codec, an empty set, a full list, or once samples are written.
bool MP4AddH264SequenceParameterSet(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint16_t length);
bool MP4AddH264PictureParameterSet(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint16_t length);
bool MP4AddH265VideoParameterSet(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint16_t length);
bool MP4AddH265SequenceParameterSet(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint16_t length);
bool MP4AddH265PictureParameterSet(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint16_t length);

// Appends one sample to the track. `duration` kQivMp4FixedDuration takes the
// track's sample duration; `renderingOffset` is the composition offset (the
// sample is shown that many units after its decoding time). A track's first
// sample is shown at time 0: its decoding starts that offset before 0, and
// the file's edit list skips the delay. The bytes are
// written before the call returns and need not outlive it. False
// when the sample cannot be written; the file is then failed and its close
// reports it.
bool MP4WriteSample(QivMp4Handle file, QivMp4Track track, const uint8_t* bytes, uint32_t size, uint64_t duration,
                    uint64_t renderingOffset, bool syncSample);

// The first `skip` units of an audio track are not played (an encoder's
// priming): its first sample starts that long before time 0, and the file's
// edit list skips them. False for a video track, or once samples are written.
bool MP4SetTrackSkip(QivMp4Handle file, QivMp4Track track, uint64_t skip);

// The track's first sample is shown `start` units after time 0, an empty
// edit before it (a picture shown after the sound starts). False once
// samples are written.
bool MP4SetTrackStart(QivMp4Handle file, QivMp4Track track, uint64_t start);

// The track's next sample starts `duration` units later than the samples
// written so far end: the last one lasts that much longer. False on bad
// arguments.
bool MP4AdvanceTrack(QivMp4Handle file, QivMp4Track track, uint64_t duration);

// As MP4AdvanceTrack, and a negative `duration` makes the last sample
// shorter. False on bad arguments, or when the next sample would not start
// after the last one.
bool MP4RetimeTrack(QivMp4Handle file, QivMp4Track track, int64_t duration);

// Writes the movie header and closes the file; frees the handle in every case.
// True only when every write succeeded and the file is complete. After a
// failed write the movie header is not written, so no partial file passes
// for a complete one. When a write failed for a reason the system gave, errno
// holds it on return (that of the first such write).
bool MP4Close(QivMp4Handle file, uint32_t flags);
