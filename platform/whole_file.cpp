#include "platform/whole_file.h"

#include <unistd.h>

#include "platform/task_file.h"

namespace platform {

bool WriteWholeFile(const std::string& path, const void* bytes, int64_t n, int& error) {
    TaskFile file;
    if (!file.Open(path, TaskFile::ModeCreate | TaskFile::ModeReadWrite)) {
        error = file.LastError();
        return false;
    }
    if (file.Write(bytes, n)) return true;
    error = file.LastError();
    file.Close();
    ::unlink(path.c_str());  // a part of it is not the file
    return false;
}

}  // namespace platform
