// The precompiled headers of cmake/Pch.cmake are made with this (empty) source file.
