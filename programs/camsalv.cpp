/*
 * Runs the camera program with the command line and returns its result.
 */
#include "camera/frame/camera_main_frame.h"

int main(int argc, char** argv) { return RunCameraProgram(argc, argv, CameraProgram()); }
