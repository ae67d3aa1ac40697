# Free-threaded CPython (3.13t and later) is refused before anything is
# compiled: the module's process-wide state and its reads of object layouts
# assume the GIL. Given the interpreter's SOABI (Python_SOABI) and its
# Py_GIL_DISABLED config variable (KORVAX_GIL_DISABLED); runnable alone with
# `cmake -D... -P` for its test.
if(KORVAX_GIL_DISABLED STREQUAL "1" OR Python_SOABI MATCHES "^cpython-[0-9]+t(-|$)")
    message(FATAL_ERROR
        "KORVAX does not support free-threaded CPython builds: build it with a CPython that has "
        "the GIL (python3.14, not python3.14t).")
endif()
