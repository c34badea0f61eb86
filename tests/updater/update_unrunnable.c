/* Programs and libraries built for this machine that it still cannot run or
   load as they stand (see unrunnable_program in update_fixture.h). One
   source; each target picks its part with a definition. */
#if defined(NEWER_LIBC_STUB)
/* Stands in for a C library newer than this machine's: its soname is
   libc.so.6 and its one symbol has the version GLIBC_2.99. */
void kestrav_newer_libc_function(void) {}

#elif defined(NEEDS_NEWER_LIBC)
/* Linked against that stand-in only, so that it needs GLIBC_2.99 of the
   real libc.so.6, which the loader refuses before any of it runs. */
void kestrav_newer_libc_function(void);
void _start(void) {
  kestrav_newer_libc_function();
  __builtin_trap();
}

#elif defined(ABSENT_LIBRARY)
/* A library that releases leave out. It offers no desktop entry either. */
void kestrav_absent_library_function(void) {}

#elif defined(NEEDS_ABSENT_LIBRARY)
void kestrav_absent_library_function(void);
int main(void) {
  kestrav_absent_library_function();
  return 0;
}

#elif defined(RELEASE_MODULE)
/* The desktop module of a test release: loadable, with the entry that
   start-up looks up. */
void kestrav_start_desktop(void* options, void* started) {
  (void)options;
  (void)started;
}

#else
/* Built for another loader (as a musl program is). */
int main(void) { return 0; }
#endif
