/* Linked through libjpeg-turbo's CMake package (its imported static targets): both APIs answer. */
/* jpeglib.h needs FILE and size_t declared before it. */
/* clang-format off */
#include <stdio.h>
#include <jpeglib.h>
/* clang-format on */
#include <turbojpeg.h>

int main(void) {
  tjhandle handle = tjInitCompress();
  if (handle == NULL) {
    fprintf(stderr, "jpeg_package_check: tjInitCompress failed: %s\n", tjGetErrorStr());
    return 1;
  }
  tjDestroy(handle);
  struct jpeg_compress_struct info;
  struct jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_destroy_compress(&info);
  printf("TurboJPEG and libjpeg (JPEG_LIB_VERSION %d) linked through the CMake package\n",
         JPEG_LIB_VERSION);
  return 0;
}
