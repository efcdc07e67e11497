"""The kit's test and tool code: the private namespaces that tests run in,
the runner of the programs under test, results, the fixture board, the
expected outputs that several tests share, and the virtual board.

Facts that the programs are built with, such as the EEPROM layout and the
paths that nodemark writes, are read from the programs' own headers
(kit.sources), so that a test cannot fall behind a change to them.
"""
