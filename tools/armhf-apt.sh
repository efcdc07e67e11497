# A private apt configuration for armhf packages, sourced by the setup
# scripts: its own lists and cache in one folder, so the host's package state
# is never touched.
#   armhf_apt DIR SUITE URI apt-get|apt-cache ARGS...

armhf_apt() {
	local dir=$1 suite=$2 uri=$3 tool=$4
	shift 4
	mkdir -p "$dir"/{lists/partial,archives/partial,etc/preferences.d,etc/sources.list.d}
	printf 'deb [arch=armhf signed-by=%s] %s %s main\n' \
		/usr/share/keyrings/debian-archive-keyring.gpg "$uri" "$suite" >"$dir/etc/sources.list"
	"$tool" \
		-o APT::Architecture=armhf -o APT::Architectures=armhf \
		-o Dir::State="$dir" -o Dir::State::Lists="$dir/lists" \
		-o Dir::State::status=/dev/null \
		-o Dir::Cache="$dir" -o Dir::Cache::archives="$dir/archives" \
		-o Dir::Etc::SourceList="$dir/etc/sources.list" \
		-o Dir::Etc::SourceParts="$dir/etc/sources.list.d" \
		-o Dir::Etc::Preferences="$dir/etc/preferences" \
		-o Dir::Etc::PreferencesParts="$dir/etc/preferences.d" \
		-o Debug::NoLocking=1 \
		"$@"
}
