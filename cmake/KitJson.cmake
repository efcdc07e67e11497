# JSON for the files that tell scripts how this build runs its programs.

# kit_json_string(<out> <text>): the text as a JSON string value.
function(kit_json_string out text)
	if(text MATCHES "[\n\r\t]")
		message(FATAL_ERROR "kit_json_string: control characters in '${text}'")
	endif()
	string(REPLACE "\\" "\\\\" text "${text}")
	string(REPLACE "\"" "\\\"" text "${text}")
	set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# kit_json_array(<out> <word>...): the words as a JSON array of strings.
function(kit_json_array out)
	set(_json "[]")
	set(_index 0)
	foreach(_word IN LISTS ARGN)
		kit_json_string(_value "${_word}")
		string(JSON _json SET "${_json}" ${_index} "${_value}")
		math(EXPR _index "${_index} + 1")
	endforeach()
	set(${out} "${_json}" PARENT_SCOPE)
endfunction()
