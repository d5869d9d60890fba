# Request targets and Range headers for the built-in files.
kiv_fuzz(fuzz_staticfile SOURCES staticfile_fuzz.cpp DEPS kiv_dashboard)
