/* Added to the linker's own script (INSERT): the runtime objects' compiler
   version strings go nowhere rather than into .rdata. */
SECTIONS
{
  /DISCARD/ : { *(.rdata$zzz) }
}
INSERT BEFORE .rdata;
