# Compile and link options of the fuzz configuration (TOLVEK_FUZZ=ON), for
# every target: coverage for libFuzzer, AddressSanitizer, and
# UndefinedBehaviorSanitizer with every finding fatal. The fuzz targets add
# libFuzzer's main (fuzz/CMakeLists.txt).
#
# Two allowances for clang 14: -fsanitize=function is left out (with
# coroutines it fails in the backend, "Cannot represent a difference across
# sections"), and clang_compat.h supplies std::source_location.
add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
  -fno-sanitize-recover=all -fno-omit-frame-pointer
  -include "${PROJECT_SOURCE_DIR}/fuzz/clang_compat.h")
add_link_options(-fsanitize=address,undefined)
