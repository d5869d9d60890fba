# What pages send to /ws: their frames, and the address they open it with.
kiv_fuzz(fuzz_pageframe SOURCES pageframe_fuzz.cpp DEPS kiv_wsproxy)
kiv_fuzz(fuzz_sinceid SOURCES sinceid_fuzz.cpp DEPS kiv_wsproxy)
kiv_fuzz(fuzz_wstarget SOURCES wstarget_fuzz.cpp DEPS kiv_wsproxy)
