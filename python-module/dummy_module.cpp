// The _dummy extension module for Python 2.7: it registers an empty module.

// Python.h must come first, since it sets feature macros for the C library.
#include <Python.h>

// The interpreter warns when a module was built for another C API version.
static_assert(PYTHON_API_VERSION == 1013, "the module is written for the Python 2.7 C API");

static PyMethodDef dummy_methods[] = {
	{nullptr, nullptr, 0, nullptr},
};

// The interpreter looks this name up when it imports _dummy.  Py_InitModule4
// returns a borrowed reference to a module that sys.modules keeps, and the
// import machinery reports a failure from the pending exception, so its
// result is not needed.
extern "C" __attribute__((visibility("default"))) void init_dummy()
{
	Py_InitModule4("_dummy", dummy_methods, nullptr, nullptr, PYTHON_API_VERSION);
}
