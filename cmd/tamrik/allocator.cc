// The program's allocator settings, read by jemalloc when the process
// starts. This file is built into the program only when it is linked with
// jemalloc (not with the sanitizers, which bring allocators of their own).
//
// background_thread: a thread of jemalloc's own hands freed pages back to
// the system on the decay schedule (ten seconds by default), also while no
// request comes in; without it, pages go back only when the program
// allocates again.
extern "C" {
// jemalloc looks the name up in the program; it is read once, at start.
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true";
}
