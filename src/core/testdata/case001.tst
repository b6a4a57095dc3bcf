Case
cAsE
x
1
;Sc|Sd
