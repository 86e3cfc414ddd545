// Leak reports that the image library itself causes, for sanitizer builds.
//
// OpenImageIO 2.4's PNG reader leaves libpng by longjmp when a file is cut
// short, skipping the destructor of its error text; reading a truncated
// PNG therefore leaks that one string inside the library.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:OpenImageIO_v2_4::ImageInput::geterror\n";
}
