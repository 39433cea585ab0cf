/* A DLL that only another test DLL imports (see importer.c). */
__declspec(dllexport) int tolk_dependency_value(void) { return 7; }
