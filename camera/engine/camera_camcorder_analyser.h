#pragma once
#include <cstdint>
#include <vector>

#include "camera/engine/camera_default_analyser.h"

// The analyser of the camcorder models: deep analysis only, frame by frame. A
// frame starts where one of the model's signature byte strings stands and ends
// where the next one starts; a frame that begins with a sequence header
// (00 00 01 B3) is a key frame. Movie headers, their rebuild, the listing and
// the export of rebuilt files are the default analyser's; fragments are keyed
// by their offset inside a block alone, the frames no rebuilt file claims are
// cut into raw streams that begin at key frames, and raw streams are packed
// into one H.265 track without parameter sets (or copied as they are).
class CCamcorderAnalyser : public CCameraAnalyser {
public:
    explicit CCamcorderAnalyser(CCameraTaskEngine& task);

    int RunParseJob() override;
    int RunContinueJob() override;
    void LoadResults() override;
    bool ExportFile(platform::TaskFile& out) override;

    struct Frame {
        uint8_t kind = 0;
        uint64_t start = UINT64_MAX;
        int64_t length = 0;  // 0: no frame
    };
    // The frame that begins at source offset a, whose bytes are at b: window
    // bytes of the scan step lie at and after b, of which `read` were read. The
    // frame ends at the next signature at least 6 bytes on, looked for behind
    // the window (or behind the bytes read, when fewer) up to VideoInfo bytes
    // from its start; a movie header first ends the search without a frame.
    Frame FindFrameBySignature(uint64_t a, const uint8_t* b, int64_t window, int64_t read);
    // Whether a signature equals the bytes at b; one longer than the `read`
    // bytes there is not compared.
    bool MatchesSignature(const uint8_t* b, int64_t read) const;
    // A sample is a frame: it begins with a signature, or is whole NAL units.
    bool SampleFits(uint64_t fileOffset, uint32_t size, const SourceMap& where) override;

    void DeepScan() override;
    void RebuildFiles(const std::vector<uint8_t>& bitmap) override;
    int LoadStreamParameters() override;
    bool PackOutput(platform::TaskFile& out, const FileRecord& record) override;
    // The frames of a raw stream back to back, as stored.
    bool CopyRawOutput(platform::TaskFile& out, const FileRecord& record);
    bool WriteH265Mp4(const std::string& path, const FileRecord& record);

protected:
    // The frame test at position i of a scan step with `read` bytes at b: the
    // next position to examine; a frame found is appended to frames.
    virtual int64_t FrameTest(uint64_t pos, int64_t i, const uint8_t* b, int32_t read,
                              std::vector<FragmentRecord>& frames);

    // Raw streams start, and close at PackedSize, only at key frames.
    bool keyFramesCut_ = true;
    // Raw streams are packed whatever PackedOutput says.
    bool packAlways_ = false;

private:
    // A "moov" box header at p whose child boxes fit the box read from the source.
    bool IsMovieHeader(uint64_t offset, const uint8_t* p, int64_t read);

    std::vector<uint8_t> behind_;  // the bytes read behind a step's window
};
