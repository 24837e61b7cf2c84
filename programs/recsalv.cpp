/*
 * Runs the shared camera program with the recorder program's profile.
 */
#include "camera/frame/camera_main_frame.h"
#include "recorder/recorder_tables.h"

int main(int argc, char** argv) { return RunCameraProgram(argc, argv, RecorderProgram()); }
