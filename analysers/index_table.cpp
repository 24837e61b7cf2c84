/*
 * Builds the carving traits of the index-table group and dispatches export and stream reads.
 * Sort-merge rebuild, continue-style preparation and calendar time grouping are fixed here. A
 * member's Form supplies the continue form, assembly, size floor, anchor and export writer.
 * ExportClip then calls the shared writer stored in writer_, and ReadStream calls the shared clip
 * reader.
 */
#include "analysers/index_table.h"

#include <cstdint>

#include "analysers/shared_loaders.h"
#include "engine/task_engine.h"

namespace {

CCarvingAnalyser::Traits IndexTableTraits(const CIndexTableAnalyser::Form& form) {
    CCarvingAnalyser::Traits t;
    t.continueForm = form.continueForm;
    t.rebuild = CCarvingAnalyser::RebuildForm::SortMerge;
    t.prepare = CCarvingAnalyser::PrepareForm::Continue;
    t.timeGroup = CCarvingAnalyser::TimeGroup::Calendar;
    t.assembly = form.assembly;
    t.minClipSize = form.minClipSize;
    t.anchor = form.anchor;
    return t;
}

}  // namespace

// writer_ is fixed once here from the Form; every later ExportClip call follows it.
CIndexTableAnalyser::CIndexTableAnalyser(CTaskEngine& engine, const Form& form)
    : CCarvingAnalyser(engine, IndexTableTraits(form)), writer_(form.writer) {}

void CIndexTableAnalyser::ExportClip(platform::TaskFile& out, int64_t attr3Length) {
    switch (writer_) {
        case Writer::Jooan:
            JooanExportClip(Engine(), out);
            break;
        case Writer::DahuaDhfs:
            DahuaDhfsExportClip(Engine(), out, attr3Length);
            break;
        case Writer::Generic:
            GenericExportClip(Engine(), out);
            break;
    }
}

void CIndexTableAnalyser::ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) {
    ReadClipStream(Engine(), file, offset, buffer, length);
}

// Division truncates, so 1,500,000 microseconds gives 1 second; on false, seconds is left as it
// was.
bool CIndexTableAnalyser::SecondsFromMicroseconds(uint64_t microseconds, uint32_t& seconds) {
    const uint64_t s = microseconds / 1000000u;
    if (s > UINT32_MAX) return false;
    seconds = uint32_t(s);
    return true;
}
