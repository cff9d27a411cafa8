// Placeholder until the image exports are written.
#include "failure.hpp"
#include "tof_image.hpp"

namespace larkspur_tof {

std::string render_opencv_error(const OpenCvError& error) { return "Error { code: " + std::to_string(error.code) + " }"; }
void write_depth_image(const TofImage&, const std::string&) { raise_failure("not yet"); }
void write_grey_image(const TofImage&, const std::string&, double, double) { raise_failure("not yet"); }

}  // namespace larkspur_tof
