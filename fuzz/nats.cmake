# What a NATS server sends to the project's own client.
kiv_fuzz(fuzz_natsproto SOURCES natsproto_fuzz.cpp DEPS kiv_nats)
