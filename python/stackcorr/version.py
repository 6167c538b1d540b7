"""The version of stackcorr: the Python package, its command and xophost
(CMakeLists.txt and setup.py read it from here)."""
__version__ = "0.9.0"
