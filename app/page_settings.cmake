# Writes a page file with the build's settings filled in: "@VELTO_RELAY@" becomes the default relay
# address and "@VELTO_ACCOUNT_DOMAIN@" the account domain. Only these two exact names are
# replaced; the values were checked when the build was configured (host names and ports only).
# -DIN=<source file> -DOUT=<written file> -DRELAY=<host:port> -DDOMAIN=<host name>
file(READ "${IN}" text)
string(REPLACE "@VELTO_RELAY@" "${RELAY}" text "${text}")
string(REPLACE "@VELTO_ACCOUNT_DOMAIN@" "${DOMAIN}" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
