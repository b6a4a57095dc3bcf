Version
VER
2
1
;Sa|Sb
